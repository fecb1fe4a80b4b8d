#pragma once
// Opening libcurl ahead of its first use.

namespace platform::curl {

/// Starts opening libcurl and its libraries on a thread of its own, for a caller that knows a
/// transfer will follow: the loading, which takes several milliseconds, overlaps with what the
/// caller does meanwhile (reading configuration, say). The first call of a libcurl function waits
/// for it to end. Only the first call starts anything.
void LoadInBackground();

}  // namespace platform::curl
