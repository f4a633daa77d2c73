#include "imaging/WarpKernel.h"

#include "foundation/Log.h"
#include "imaging/detail/WarpFunctions.h"
#include "imaging/detail/WarpNode.h"

#include <dlfcn.h>
#include <system_error>

namespace orvello::imaging {

namespace {
const Logger& logger()
{
    static const Logger instance("io.orvello.MiranoApp", "Imaging");
    return instance;
}
} // namespace

WarpKernel::WarpKernel(std::shared_ptr<const detail::WarpFunctions> functions)
    : functions_(std::move(functions))
{
}

std::optional<WarpKernel> WarpKernel::load(const std::filesystem::path& library,
                                           std::string_view functionName)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(library, error)) {
        logger().error("No warp kernel library at %s", library.c_str());
        return std::nullopt;
    }
    if (functionName.empty()) {
        logger().error("A warp kernel needs a function name");
        return std::nullopt;
    }
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        logger().error("Cannot load warp kernel library %s: %s", library.c_str(),
                       reason != nullptr ? reason : "unknown error");
        return std::nullopt;
    }
    std::shared_ptr<void> owner(handle, [](void* h) { dlclose(h); });

    auto version =
        reinterpret_cast<OrvelloWarpAbiVersionFunction>(dlsym(handle, "orvelloWarpAbiVersion"));
    if (version == nullptr || version() != ORVELLO_WARP_ABI_VERSION) {
        logger().error("%s is not a warp kernel library of version %u", library.c_str(),
                       ORVELLO_WARP_ABI_VERSION);
        return std::nullopt;
    }
    const std::string name(functionName);
    auto warp = reinterpret_cast<OrvelloWarpFunction>(dlsym(handle, name.c_str()));
    if (warp == nullptr) {
        logger().error("%s has no warp function %s", library.c_str(), name.c_str());
        return std::nullopt;
    }
    auto domain =
        reinterpret_cast<OrvelloWarpDomainFunction>(dlsym(handle, (name + "Domain").c_str()));

    auto functions = std::make_shared<detail::WarpFunctions>();
    functions->name = name;
    functions->warp = warp;
    functions->domain = domain;
    functions->library = std::move(owner);
    return WarpKernel(std::move(functions));
}

WarpKernel WarpKernel::fromFunctions(std::string name, OrvelloWarpFunction function,
                                     OrvelloWarpDomainFunction domain)
{
    auto functions = std::make_shared<detail::WarpFunctions>();
    functions->name = std::move(name);
    functions->warp = function;
    functions->domain = domain;
    return WarpKernel(std::move(functions));
}

const std::string& WarpKernel::name() const
{
    return functions_->name;
}

std::optional<Image> WarpKernel::apply(const Rect& extent, RegionOfInterest regionOfInterest,
                                       const Image& input,
                                       const std::vector<Argument>& arguments) const
{
    if (extent.isEmpty() || input.isEmpty() || functions_->warp == nullptr) {
        return std::nullopt;
    }
    if (arguments.size() > ORVELLO_WARP_MAX_ARGUMENTS) {
        logger().error("Warp kernel %s: too many arguments (%zu)", functions_->name.c_str(),
                       arguments.size());
        return std::nullopt;
    }
    std::vector<OrvelloWarpArgument> values;
    values.reserve(arguments.size());
    for (const Argument& argument : arguments) {
        OrvelloWarpArgument value{};
        if (const double* number = std::get_if<double>(&argument)) {
            value.components[0] = *number;
            value.count = 1;
        } else {
            const Vector& vector = std::get<Vector>(argument);
            value.count = static_cast<std::uint32_t>(vector.count());
            for (std::size_t i = 0; i < 4; ++i) {
                value.components[i] = vector.at(i);
            }
        }
        values.push_back(value);
    }
    const OrvelloWarpArguments check{ORVELLO_WARP_ABI_VERSION,
                                     static_cast<std::uint32_t>(values.size()), values.data()};
    if (functions_->warp(&check, nullptr, nullptr, 0) != 0) {
        logger().error("Warp kernel %s rejects its arguments", functions_->name.c_str());
        return std::nullopt;
    }
    return Image(std::make_shared<detail::WarpNode>(
        input.node(), extent, functions_, std::move(regionOfInterest), std::move(values)));
}

} // namespace orvello::imaging
