/*
 * Hashes id and name together, the fields equality compares, so equal cameras hash equally.
 */
#include "pipeline/VideoDeviceInfo.h"

#include <QHash>

std::size_t
std::hash<orvello::VideoDeviceInfo>::operator()(const orvello::VideoDeviceInfo& info) const noexcept
{
    std::size_t seed = 0;
    seed = qHashMulti(seed, info.id, info.name);
    return seed;
}
