#pragma once

// Symbols of the host libraries that plug-ins and programs may use.
#if defined(__GNUC__)
#define VELMORA_API __attribute__((visibility("default")))
#else
#define VELMORA_API
#endif

// Entry points of a plug-in: C linkage, undecorated, visible.
#define VELMORA_PLUGIN_EXPORT extern "C" VELMORA_API
