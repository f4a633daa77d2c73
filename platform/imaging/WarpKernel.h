#pragma once

#include "foundation/Geometry.h"
#include "imaging/Image.h"
#include "imaging/Vector.h"
#include "imaging/WarpKernelAbi.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvello::imaging {

namespace detail {
struct WarpFunctions;
} // namespace detail

// A geometric warp: a function that gives, for every output position, the
// input position to sample (see WarpKernelAbi.h). Loaded from a kernel
// library with dlopen, or made from functions linked into the program.
//
// Immutable; thread-safe. The library stays loaded while the kernel or any
// image made with it exists.
class WarpKernel {
public:
    using Argument = std::variant<double, Vector>;
    // The input rectangle that rendering `destination` reads (index is the
    // input's number, always 0 here).
    using RegionOfInterest = std::function<Rect(int index, const Rect& destination)>;

    // The warp function `functionName` of the library at `library`. Nothing
    // (with one log line) when the file is missing, is no library, was
    // built for another ABI version, or lacks the function. The optional
    // "<functionName>Domain" function is picked up as well.
    static std::optional<WarpKernel> load(const std::filesystem::path& library,
                                          std::string_view functionName);

    // A kernel from functions of this program.
    static WarpKernel fromFunctions(std::string name, OrvelloWarpFunction function,
                                    OrvelloWarpDomainFunction domain = nullptr);

    const std::string& name() const;

    // The warped image over `extent`: each output pixel is the input sampled
    // bilinearly at the position the function gives for the pixel's centre.
    // Rendering a rectangle renders only `regionOfInterest` of it from the
    // input; the function is trusted to stay inside it (positions outside
    // read repeated edge pixels of that region). Nothing when the extent is
    // empty, there are more than ORVELLO_WARP_MAX_ARGUMENTS arguments, or the
    // function rejects the arguments.
    std::optional<Image> apply(const Rect& extent, RegionOfInterest regionOfInterest,
                               const Image& input, const std::vector<Argument>& arguments) const;

private:
    explicit WarpKernel(std::shared_ptr<const detail::WarpFunctions> functions);

    std::shared_ptr<const detail::WarpFunctions> functions_;
};

} // namespace orvello::imaging
