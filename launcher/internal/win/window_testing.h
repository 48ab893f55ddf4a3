#pragma once

// For tests and benchmarks only (never linked into the product): lets a
// process that makes and destroys windows one after another make the next
// one, which the product allows only once per process.

namespace kestru::win::testing {

// The next NewWindow may succeed again (once no window exists).
void AllowAnotherWindow();

}  // namespace kestru::win::testing
