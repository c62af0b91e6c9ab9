// VARNOK_COLD: marks a function that runs rarely (a first use, a failure's report), kept out of line
// and away from the per-call path so that path stays in few instruction-cache lines.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define VARNOK_COLD [[gnu::cold, gnu::noinline]]
#else
#define VARNOK_COLD
#endif
