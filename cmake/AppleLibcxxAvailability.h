// Included first in every C++ source of the libc++ check build (QUORVEL_LIBCXX_CHECK, scripts/libcxx-check).
// Apple's libc++ marks what its dylib gained after the deployment target as unavailable, so a Mac build for
// macOS 13.0 refuses, for example, std::to_chars of a double (and std::format of one, which calls it). On
// other systems libc++ marks nothing. This header gives libc++'s own availability macros the values they
// have for a macOS 13.0 target (as libc++ 19 maps its releases to macOS versions), so that the same
// declarations are unavailable here.
#pragma once

#include <__config>

#if !defined(_LIBCPP_VERSION) || !defined(_LIBCPP_INTRODUCED_IN_LLVM_19)
#error "the availability check needs libc++ 19's availability macros"
#endif

#undef _LIBCPP_INTRODUCED_IN_LLVM_14
#undef _LIBCPP_INTRODUCED_IN_LLVM_14_ATTRIBUTE
#undef _LIBCPP_INTRODUCED_IN_LLVM_15
#undef _LIBCPP_INTRODUCED_IN_LLVM_15_ATTRIBUTE
#undef _LIBCPP_INTRODUCED_IN_LLVM_16
#undef _LIBCPP_INTRODUCED_IN_LLVM_16_ATTRIBUTE
#undef _LIBCPP_INTRODUCED_IN_LLVM_17
#undef _LIBCPP_INTRODUCED_IN_LLVM_17_ATTRIBUTE
#undef _LIBCPP_INTRODUCED_IN_LLVM_18
#undef _LIBCPP_INTRODUCED_IN_LLVM_18_ATTRIBUTE
#undef _LIBCPP_INTRODUCED_IN_LLVM_19
#undef _LIBCPP_INTRODUCED_IN_LLVM_19_ATTRIBUTE

#define _LIBCPP_INTRODUCED_IN_LLVM_14 0
#define _LIBCPP_INTRODUCED_IN_LLVM_14_ATTRIBUTE                                                              \
    __attribute__((unavailable("Apple's libc++ has it from macOS 13.4; the agent supports macOS 13.0")))
#define _LIBCPP_INTRODUCED_IN_LLVM_15 0
#define _LIBCPP_INTRODUCED_IN_LLVM_15_ATTRIBUTE _LIBCPP_INTRODUCED_IN_LLVM_14_ATTRIBUTE
#define _LIBCPP_INTRODUCED_IN_LLVM_16 0
#define _LIBCPP_INTRODUCED_IN_LLVM_16_ATTRIBUTE                                                              \
    __attribute__((unavailable("Apple's libc++ has it from macOS 14.0; the agent supports macOS 13.0")))
#define _LIBCPP_INTRODUCED_IN_LLVM_17 0
#define _LIBCPP_INTRODUCED_IN_LLVM_17_ATTRIBUTE                                                              \
    __attribute__((unavailable("Apple's libc++ has it from macOS 14.4; the agent supports macOS 13.0")))
#define _LIBCPP_INTRODUCED_IN_LLVM_18 0
#define _LIBCPP_INTRODUCED_IN_LLVM_18_ATTRIBUTE                                                              \
    __attribute__((unavailable("not in Apple's libc++ of any macOS this check knows")))
#define _LIBCPP_INTRODUCED_IN_LLVM_19 0
#define _LIBCPP_INTRODUCED_IN_LLVM_19_ATTRIBUTE _LIBCPP_INTRODUCED_IN_LLVM_18_ATTRIBUTE
