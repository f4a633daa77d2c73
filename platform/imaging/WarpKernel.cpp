/*
 * Turns a warp function, from a shared library or from the program itself, into a kernel that
 * makes warped images. Loading checks the file's structure first, then opens it, compares the ABI
 * version, and only then looks up the functions. The function pointers and the library handle live
 * together in one shared WarpFunctions object. Each image made by apply holds that object too, so
 * the code stays mapped after the kernel is gone. Applying a kernel converts and checks the
 * arguments but renders no pixels; the new node keeps what rendering needs.
 */
#include "imaging/WarpKernel.h"

#include "foundation/Log.h"
#include "imaging/detail/WarpFunctions.h"
#include "imaging/detail/WarpNode.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits>
#include <link.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace orvello::imaging {

namespace {
const Logger& logger()
{
    static const Logger& instance = *new Logger("io.orvello.imaging", "WarpKernel");
    return instance;
}
// Whether a table of `count` entries of `entrySize` bytes at `offset` lies
// inside a file of `fileSize` bytes.
bool tableFits(std::uint64_t offset, std::uint64_t count, std::uint64_t entrySize,
               std::uint64_t fileSize)
{
    // Dividing the remaining space avoids the overflow that offset + count · entrySize could have.
    // With offset 64, 10 entries of 56 bytes and a file of 600 bytes, 536 / 56 gives 9, so the
    // table doesn't fit. An entry size of 0 skips the division and leaves only the offset to
    // check.
    if (offset > fileSize || (entrySize != 0 && count > (fileSize - offset) / entrySize)) {
        return false;
    }
    return true;
}

// Why the shared object open on `fd` cannot be handed to dlopen, or nothing
// when it can. The dynamic loader maps a library's segments as its program
// headers describe them; a file cut short leaves mapped pages past its end,
// and the first touch of one of them raises SIGBUS inside dlopen. So every
// header, every segment with file contents and the section table (which
// the linker writes last) must lie inside the file before it is loaded.
std::optional<std::string> sharedObjectProblem(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return std::string("cannot be examined: ") + std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return std::string("is not a regular file");
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    ElfW(Ehdr) header{};
    // The size test comes first, and pread must return the whole header, so no field below is read
    // from a partly filled struct.
    if (fileSize < sizeof header ||
        pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        return std::string("is too short for a shared object");
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return std::string("is not a shared object");
    }
    // The file's word size must match this process. The entry size must equal the local struct,
    // because the loop below steps through the table by sizeof segment.
    if (header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0) {
        return std::string("is not a shared object for this machine");
    }
    // The returned texts are sentence endings: load puts them after "the file".
    const auto cutShort = [&](std::uint64_t needed) {
        return "is cut short: it has " + std::to_string(fileSize) + " bytes, its contents need " +
               std::to_string(needed);
    };
    if (!tableFits(header.e_phoff, header.e_phnum, sizeof(ElfW(Phdr)), fileSize)) {
        return cutShort(header.e_phoff + std::uint64_t(header.e_phnum) * sizeof(ElfW(Phdr)));
    }
    // An offset of 0 means the file has no section table, which is allowed.
    if (header.e_shoff != 0 &&
        !tableFits(header.e_shoff, header.e_shnum, header.e_shentsize, fileSize)) {
        return cutShort(header.e_shoff + std::uint64_t(header.e_shnum) * header.e_shentsize);
    }
    for (ElfW(Half) i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment{};
        const auto at = static_cast<off_t>(header.e_phoff + std::uint64_t(i) * sizeof segment);
        if (pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) {
            return std::string("cannot be read");
        }
        // A segment without file contents, such as pure zero-filled data, needs nothing from the
        // file. Otherwise the segment is checked as one entry of p_filesz bytes: offset 4096 with
        // 8192 bytes needs 12288, so a file of 10000 bytes is cut short.
        if (segment.p_filesz != 0 && !tableFits(segment.p_offset, 1, segment.p_filesz, fileSize)) {
            return cutShort(std::uint64_t(segment.p_offset) + segment.p_filesz);
        }
    }
    return std::nullopt;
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
    // The error_code overload reports a failed lookup as false instead of throwing.
    if (!std::filesystem::is_regular_file(library, error)) {
        logger().error("No warp kernel library at %s", library.c_str());
        return std::nullopt;
    }
    if (functionName.empty()) {
        logger().error("A warp kernel needs a function name");
        return std::nullopt;
    }
    // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread in the
    // meantime.
    const int fd = open(library.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logger().error("Cannot load warp kernel library %s: %s", library.c_str(),
                       std::strerror(errno));
        return std::nullopt;
    }
    const auto problem = sharedObjectProblem(fd);
    // Closed before the result is looked at, so both outcomes release the descriptor. Any errno
    // text is already in the string, so close cannot change it.
    close(fd);
    if (problem) {
        logger().error("Cannot load warp kernel library %s: the file %s", library.c_str(),
                       problem->c_str());
        return std::nullopt;
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than at the first call during
    // rendering. RTLD_LOCAL keeps the library's names, such as the version function that each
    // kernel library exports, out of the lookup of others.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* reason = dlerror();
        logger().error("Cannot load warp kernel library %s: %s", library.c_str(),
                       reason != nullptr ? reason : "unknown error");
        return std::nullopt;
    }
    // From here on the owner closes the library on every early return.
    std::shared_ptr<void> owner(handle, [](void* h) { dlclose(h); });

    auto version =
        reinterpret_cast<OrvelloWarpAbiVersionFunction>(dlsym(handle, "orvelloWarpAbiVersion"));
    // The version is compared before the warp function is looked up, because the casts below
    // assume this ABI's signatures.
    if (version == nullptr || version() != ORVELLO_WARP_ABI_VERSION) {
        logger().error("%s is not a warp kernel library of version %u", library.c_str(),
                       ORVELLO_WARP_ABI_VERSION);
        return std::nullopt;
    }
    // dlsym needs a terminated string, which a string_view doesn't promise.
    const std::string name(functionName);
    auto warp = reinterpret_cast<OrvelloWarpFunction>(dlsym(handle, name.c_str()));
    if (warp == nullptr) {
        logger().error("%s has no warp function %s", library.c_str(), name.c_str());
        return std::nullopt;
    }
    // A missing domain function leaves a null pointer and is no error. For a function named
    // "swirl" the symbol is "swirlDomain".
    auto domain =
        reinterpret_cast<OrvelloWarpDomainFunction>(dlsym(handle, (name + "Domain").c_str()));

    auto functions = std::make_shared<detail::WarpFunctions>();
    functions->name = name;
    functions->warp = warp;
    functions->domain = domain;
    // The handle moves in beside the pointers, so the library closes only when the last holder of
    // this object lets go.
    functions->library = std::move(owner);
    return WarpKernel(std::move(functions));
}

// No library is attached, since the functions belong to the program. A null function is accepted
// here, and apply then returns nothing.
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
            // All four components are copied: at() gives 0 past the vector's count, which keeps
            // the ABI's rule for unused components. The vector (6500, 0) becomes 6500, 0, 0, 0
            // with count 2.
            for (std::size_t i = 0; i < 4; ++i) {
                value.components[i] = vector.at(i);
            }
        }
        values.push_back(value);
    }
    const OrvelloWarpArguments check{ORVELLO_WARP_ABI_VERSION,
                                     static_cast<std::uint32_t>(values.size()), values.data()};
    // With a count of 0 the function touches no points, so null pointers are enough. Asking now
    // reports bad arguments to the caller of apply instead of during a later render.
    if (functions_->warp(&check, nullptr, nullptr, 0) != 0) {
        logger().error("Warp kernel %s rejects its arguments", functions_->name.c_str());
        return std::nullopt;
    }
    // The checked values move into the node. The check struct above still points at them and must
    // not be used after this.
    return Image(std::make_shared<detail::WarpNode>(
        input.node(), extent, functions_, std::move(regionOfInterest), std::move(values)));
}

} // namespace orvello::imaging
