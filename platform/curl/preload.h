#pragma once
// Setting TLS up ahead of the first transfer.

namespace platform::curl {

/// Starts opening OpenSSL and setting it up (configuration, random generator, the tables of a
/// TLS client context) on a thread of its own, for a caller that knows a transfer will follow:
/// the work, which takes some milliseconds, overlaps with what the caller does meanwhile
/// (reading configuration, say). A transfer started meanwhile waits for what it needs of it.
/// Only the first call starts anything.
void LoadInBackground();

/// In a process that called LoadInBackground, sets OpenSSL up as the preparing thread does
/// (else nothing): libcurl's set-up (GlobalInit) calls it first, since the first set-up of the
/// process decides what OpenSSL builds.
void InitOpenSslAsPreparedAhead();

}  // namespace platform::curl
