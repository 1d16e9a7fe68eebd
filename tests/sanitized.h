#pragma once

// Whether this build's allocator is a sanitizer's: it keeps freed memory in
// quarantine and adds shadow and redzones, so a bound on resident size says
// nothing there (the same tests hold it in the normal build).
inline constexpr bool kSanitizedAllocator =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif
