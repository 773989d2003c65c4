// RUDP_TEST_SANITIZED is defined in builds under AddressSanitizer or ThreadSanitizer,
// whose allocators and address-space use make heap and memory-limit figures meaningless.
#ifndef RUDP_TESTS_SUPPORT_SANITIZERS_H
#define RUDP_TESTS_SUPPORT_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RUDP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RUDP_TEST_SANITIZED 1
#endif
#endif

#endif  // RUDP_TESTS_SUPPORT_SANITIZERS_H
