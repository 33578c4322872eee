/* The kit's loader and the row conversion for programs written in C (the
 * GStreamer element, the GIMP plug-in). Nothing here throws or aborts: every
 * failure is a null result or 0, with a message where one is asked for. */
#ifndef BRIDGES_FILTER_BRIDGE_H
#define BRIDGES_FILTER_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FilterBridgeModule FilterBridgeModule;
typedef struct FilterBridgeFilter FilterBridgeFilter;

/* Loads the filter module at `path`. On failure returns null and writes why,
 * naming the path, into `error` (`errorSize` bytes, always terminated). */
FilterBridgeModule* FilterBridgeOpen(const char* path, char* error, size_t errorSize);

/* Ends the caller's hold on the module; it stays loaded while any filter it
 * made lives. Null is ignored. */
void FilterBridgeClose(FilterBridgeModule* module);

/* A new filter object of `module`, or null with why in `error` (also for a
 * null `module`). */
FilterBridgeFilter* FilterBridgeCreate(const FilterBridgeModule* module, char* error, size_t errorSize);

/* Ends a filter object. Null is ignored. */
void FilterBridgeDestroy(FilterBridgeFilter* filter);

uint32_t FilterBridgeFilterId(const FilterBridgeFilter* filter);

/* The four characters of `id`, least significant byte first, each byte as it
 * is, and a NUL after them, into `characters`. */
void FilterBridgeIdCharacters(uint32_t id, char characters[5]);

/* The filter's ID-list text, owned by the filter; null when the filter could
 * not allocate it. */
const char* FilterBridgeIdList(FilterBridgeFilter* filter);

/* Writes `target` with what the filter makes of `source`: `width` x `height`
 * pixels of `pixelBytes` bytes (3 or more), top row first, rows `stride`
 * bytes apart, red, green and blue at byte `red`, `green` and `blue` of each
 * pixel; the other bytes of `target`'s pixels are `source`'s. `target` may
 * be `source`, or lie apart from it. Returns 1 when done, 0 when memory ran
 * out or the buffers overlap otherwise (then `target` may be half done). */
int FilterBridgeApplyTopDown(const FilterBridgeFilter* filter, int32_t width, int32_t height,
                             const uint8_t* source, size_t sourceStride, uint8_t* target, size_t targetStride,
                             size_t pixelBytes, size_t red, size_t green, size_t blue);

/* The path of the module `name` in the folder of the shared object or
 * program that holds `anchor` (the caller's own address), else in
 * `installedFolder` relative to that folder, whichever exists first, with
 * every link and `..` resolved, into `path` (`pathSize` bytes). Returns 0 when neither exists or the path does
 * not fit. */
int FilterBridgeFindBesideOrInstalled(const void* anchor, const char* installedFolder, const char* name,
                                      char* path, size_t pathSize);

#ifdef __cplusplus
}
#endif

#endif
