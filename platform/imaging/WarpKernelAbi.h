/*
 * The binary interface between the imaging stand-in and a warp-kernel
 * library (a shared object such as default.metallib). Plain C, so that a
 * kernel library needs nothing but this header.
 *
 * Version 1.
 *
 * A library exports, with C linkage:
 *
 *   uint32_t orvelloWarpAbiVersion(void);
 *       Returns ORVELLO_WARP_ABI_VERSION. A library without it, or with
 *       another version, is not loaded.
 *
 *   int <name>(const OrvelloWarpArguments* arguments,
 *              const OrvelloWarpPoint* destination,
 *              OrvelloWarpPoint* source,
 *              uint32_t count);
 *       The warp function: for each of `count` output positions
 *       (destination[i], in the image's pixel coordinates, origin at the
 *       bottom-left, pixel centres at half-integers) it stores the input
 *       position to sample in source[i]. Returns 0 on success, non-zero when
 *       it does not accept the arguments (then `source` is left as is).
 *       Called with count 0 to check the arguments. Must be reentrant: it is
 *       called from several threads at once.
 *
 *   int <name>Domain(const OrvelloWarpArguments* arguments,
 *                    OrvelloWarpRect* domain);
 *       Optional. Stores the rectangle outside which the warp function maps
 *       every position to itself, and returns 0; non-zero means "anywhere".
 *       Lets the renderer skip the untouched part of an image.
 *
 * Arguments: each is a number (count 1) or a vector of 2 to 4 components,
 * in the order the kernel's user passes them.
 */
#ifndef ORVELLO_IMAGING_WARP_KERNEL_ABI_H
#define ORVELLO_IMAGING_WARP_KERNEL_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVELLO_WARP_ABI_VERSION 1u
#define ORVELLO_WARP_MAX_ARGUMENTS 16u

typedef struct OrvelloWarpPoint {
    double x;
    double y;
} OrvelloWarpPoint;

typedef struct OrvelloWarpRect {
    double x;
    double y;
    double width;
    double height;
} OrvelloWarpRect;

typedef struct OrvelloWarpArgument {
    double components[4]; /* unused components are 0 */
    uint32_t count;       /* 1 for a number, 2 to 4 for a vector */
} OrvelloWarpArgument;

typedef struct OrvelloWarpArguments {
    uint32_t abiVersion; /* ORVELLO_WARP_ABI_VERSION */
    uint32_t count;      /* at most ORVELLO_WARP_MAX_ARGUMENTS */
    const OrvelloWarpArgument* values;
} OrvelloWarpArguments;

typedef uint32_t (*OrvelloWarpAbiVersionFunction)(void);
typedef int (*OrvelloWarpFunction)(const OrvelloWarpArguments* arguments,
                                   const OrvelloWarpPoint* destination, OrvelloWarpPoint* source,
                                   uint32_t count);
typedef int (*OrvelloWarpDomainFunction)(const OrvelloWarpArguments* arguments,
                                         OrvelloWarpRect* domain);

#ifdef __cplusplus
}
#endif

#endif
