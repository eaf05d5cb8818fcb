#pragma once

// KV_SANITIZED is 1 in a test program built with AddressSanitizer or ThreadSanitizer, whose
// runtimes keep threads, descriptors and memory of their own. GCC names the sanitizer with a
// macro; Clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SANITIZED 1
#endif
#endif
#ifndef KV_SANITIZED
#define KV_SANITIZED 0
#endif
