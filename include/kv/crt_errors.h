// C run-time result numbers that callers see, with the values of the
// Windows run time (not glibc's, which differ).
#pragma once

#define KV_CRT_OK 0
#define KV_CRT_EINVAL 22
#define KV_CRT_ERANGE 34
#define KV_CRT_EILSEQ 42
#define KV_CRT_STRUNCATE 80
