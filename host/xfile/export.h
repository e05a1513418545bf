#pragma once

// Public symbols of libvelmora-xfile.
#if defined(__GNUC__)
#define VELMORA_XFILE_API __attribute__((visibility("default")))
#else
#define VELMORA_XFILE_API
#endif
