#pragma once
// A TLS client context made ahead of the first connection.

#include <openssl/ssl.h>

namespace platform::openssl {

/// Says that a client context is being made for OfferClientContext: until it is offered, the
/// next SSL_CTX_new(TLS_client_method()) of the process waits for it rather than building a
/// second one alongside (the two would mostly take turns at the library's locks). A child of
/// fork, which the context cannot reach, does not wait.
void ExpectClientContext();

/// Keeps `ctx`, a context fresh from SSL_CTX_new_ex(nullptr, nullptr, TLS_client_method()) that
/// nobody else holds, for the next SSL_CTX_new(TLS_client_method()) of the process to return
/// instead of making one: building a context's tables takes some milliseconds, which a thread
/// preparing TLS can spend while the one that connects does other work. One context is kept at
/// a time; a second offer is freed. A null `ctx` (making it failed) ends the wait. Takes
/// ownership.
void OfferClientContext(SSL_CTX* ctx);

}  // namespace platform::openssl
