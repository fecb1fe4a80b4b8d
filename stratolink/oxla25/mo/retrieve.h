#pragma once
// Property retrieval through a server's property collector: a retrieval followed to its end
// through continuation tokens, retrieval and loading in one call, and the chain of parent
// entities of an object.

#include <cstddef>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/mo/loader.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/PropertyFilterSpec.gen.h"
#include "stratolink/oxla25/types/records/RetrieveProperties.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"

namespace stratolink::oxla25::mo {

/// The most pages one retrieval takes: past it, a server that keeps handing out tokens ends
/// the retrieval with an error.
inline constexpr std::size_t kMaxRetrievalPages = 10000;

/// The objects a property filter starts from name objects: "<what> <the reference>" (what:
/// "RetrievePropertiesEx: no retrieval of", say) for one that is empty (no type or no value), on
/// which a server would answer for nothing, or for anything.
errors::Status CheckObjectSet(const types::PropertyFilterSpec& spec, std::string_view what);

/// Every object of the retrieval, in the order received: the first reply, then the
/// continuations while a token comes back. An error of any call is returned, and what was
/// gathered is dropped; a reply without a result gives no objects. A token handed out twice, and
/// a token on page kMaxRetrievalPages, end the retrieval with an error; a filter that starts from
/// an empty reference (CheckObjectSet) fails before any call.
errors::Result<::platform::rtype::List<types::ObjectContent>> RetrievePropertiesEx(
    const ::platform::context::Context& ctx, soap::RoundTripper& r,
    const types::RetrievePropertiesEx& req);

/// Retrieves what req's specs select (without a page size) and loads it into the destination as
/// LoadObjectContent does.
errors::Status RetrievePropertiesForRequest(const ::platform::context::Context& ctx,
                                            soap::RoundTripper& r,
                                            const types::RetrieveProperties& req,
                                            ::platform::rtype::Type dst_type, void* dst);

template <class T>
errors::Status RetrievePropertiesForRequest(const ::platform::context::Context& ctx,
                                            soap::RoundTripper& r,
                                            const types::RetrieveProperties& req, T* dst) {
  ::platform::rtype::PtrData p{dst};
  return RetrievePropertiesForRequest(
      ctx, r, req, ::platform::rtype::PointerTo(::platform::rtype::TypeOf<T>()), &p);
}

/// The object's chain of entities in one retrieval through the property collector pc: the
/// topmost entity (without a parent) first, the object last, each with its name and parent (a
/// virtual machine in a virtual application has the application as parent). A chain that cannot
/// be completed from the results is an error.
errors::Result<::platform::rtype::List<ManagedEntity>> Ancestors(
    const ::platform::context::Context& ctx, soap::RoundTripper& r,
    const types::ManagedObjectReference& pc, const types::ManagedObjectReference& obj);

}  // namespace stratolink::oxla25::mo
