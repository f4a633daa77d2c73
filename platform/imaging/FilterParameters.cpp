/*
 * Stores filter parameters by name and reads them back by type. The typed getters go through
 * find() and typed(), which answer "absent" and "wrong type" alike with nothing; a caller that
 * must tell them apart asks contains() as well.
 */
#include "imaging/FilterParameters.h"

namespace orvello::imaging {

FilterParameters::FilterParameters(
    std::initializer_list<std::pair<const std::string, FilterValue>> values)
    : values_(values)
{
}

void FilterParameters::set(std::string_view name, FilterValue value)
{
    // A second value under the same name replaces the first, even when its type differs.
    values_.insert_or_assign(std::string(name), std::move(value));
}

bool FilterParameters::contains(std::string_view name) const
{
    return values_.find(name) != values_.end();
}

const FilterValue* FilterParameters::find(std::string_view name) const
{
    const auto it = values_.find(name);
    // The pointer leads into the map: a later set() of that name changes what it points to, and it
    // must not outlive this object.
    return it == values_.end() ? nullptr : &it->second;
}

namespace {
// Does no conversion: a stored Vector asked for as a double gives nothing.
template <typename T> std::optional<T> typed(const FilterValue* value)
{
    if (value == nullptr) {
        return std::nullopt;
    }
    if (const T* typedValue = std::get_if<T>(value)) {
        return *typedValue;
    }
    return std::nullopt;
}
} // namespace

std::optional<double> FilterParameters::number(std::string_view name) const
{
    return typed<double>(find(name));
}

std::optional<Vector> FilterParameters::vector(std::string_view name) const
{
    return typed<Vector>(find(name));
}

std::optional<AffineTransform> FilterParameters::transform(std::string_view name) const
{
    return typed<AffineTransform>(find(name));
}

std::optional<Image> FilterParameters::image(std::string_view name) const
{
    return typed<Image>(find(name));
}

} // namespace orvello::imaging
