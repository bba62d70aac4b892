/* How the two SDK libraries and the protocol core (vorxcore) mark their
 * interface: dllexport while a library is being built, dllimport for the
 * programs that use it (Windows, with MinGW or MSVC), default visibility
 * elsewhere. The library's build defines VORXCLIENTSDK_C_BUILD,
 * VORXCLIENTSDK_CPP_BUILD or VORXCORE_BUILD. Compiles as C and C++.
 */
#ifndef VORXEXPORT_H
#define VORXEXPORT_H

/* VORX_LOCAL_ keeps a part of an exported class out of the ELF interface; a
 * DLL exports only what is marked, nested classes included. */
#if defined(_WIN32) || defined(__CYGWIN__)
#define VORX_EXPORT_ __declspec(dllexport)
#define VORX_IMPORT_ __declspec(dllimport)
#define VORX_LOCAL_
#elif defined(__GNUC__)
#define VORX_EXPORT_ __attribute__((visibility("default")))
#define VORX_IMPORT_ __attribute__((visibility("default")))
#define VORX_LOCAL_ __attribute__((visibility("hidden")))
#else
#define VORX_EXPORT_
#define VORX_IMPORT_
#define VORX_LOCAL_
#endif

#ifndef VORX_C_API
#ifdef VORXCLIENTSDK_C_BUILD
#define VORX_C_API VORX_EXPORT_
#else
#define VORX_C_API VORX_IMPORT_
#endif
#endif

#ifndef VORX_CORE_API
#ifdef VORXCORE_BUILD
#define VORX_CORE_API VORX_EXPORT_
#else
#define VORX_CORE_API VORX_IMPORT_
#endif
#endif

#ifndef VORX_CLIENT_API
#ifdef VORXCLIENTSDK_CPP_BUILD
#define VORX_CLIENT_API VORX_EXPORT_
#else
#define VORX_CLIENT_API VORX_IMPORT_
#endif
#endif

#endif
