// VARNOK_COLD and VARNOK_HOT: a function that runs rarely (a first use, a failure's report), kept
// out of line and away from the per-call path, and a function of that path, laid out beside the
// others of it, so the path stays in few instruction-cache lines.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define VARNOK_COLD [[gnu::cold, gnu::noinline]]
#define VARNOK_HOT [[gnu::hot]]
#else
#define VARNOK_COLD
#define VARNOK_HOT
#endif
