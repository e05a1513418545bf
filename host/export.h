#pragma once

// Symbols that a shared library of Velmora (libvelmora, -d3dx, -dx8, -xfile,
// -ximport, a channel plug-in) makes visible to its users. Every library is
// built with hidden visibility; this one macro marks what it exports.
#if defined(__GNUC__)
#define VELMORA_API __attribute__((visibility("default")))
#else
#define VELMORA_API
#endif

// Entry points of a plug-in: C linkage, undecorated, visible.
#define VELMORA_PLUGIN_EXPORT extern "C" VELMORA_API
