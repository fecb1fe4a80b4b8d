/*
 * Sends the virtual-disk query as one SOAP round trip and hands back whichever response the reply
 * filled; separately, it collects the character data found in an argument's XML text.
 */
#include "stratolink/internal/records.h"

#include "stratolink/oxla25/methods/call.h"
#include "stratolink/oxla25/xml/decoder.h"

namespace stratolink::internal {

namespace errors = ::platform::errors;
namespace rt = ::platform::rtype;
namespace soap = oxla25::soap;

errors::Result<rt::Opt<QueryVirtualDiskInfo_TaskResponse>> QueryVirtualDiskInfoTask(const ::platform::context::Context& ctx,
                                                                                    soap::RoundTripper& r,
                                                                                    const QueryVirtualDiskInfoTaskRequest& req) {
  QueryVirtualDiskInfoTaskBody in, out;
  if (auto st = oxla25::methods::RoundTripBodies(ctx, r, soap::Body::Of(in), in.Req.data(), &req, soap::Body::Of(out)); !st)
    return errors::Fail(std::move(st.error()));
  // Res is asked first, so it wins when the reply filled both. When neither was filled, the empty
  // InternalRes goes back as a success without a value.
  if (out.Res) return std::move(out.Res);
  return std::move(out.InternalRes);
}

// The value's texts are what its markup holds; a value that is not well-formed gives the texts
// read before the fault.
std::vector<std::string> ReflectManagedMethodExecuterSoapArgument::Value() const {
  std::vector<std::string> out;
  if (Val.empty()) return out;
  oxla25::xml::Decoder dec(Val);
  for (;;) {
    auto tok = dec.Token();
    // The end of the input and a syntax error both leave here, so the caller cannot tell them
    // apart.
    if (!tok) return out;
    if (auto* text = std::get_if<oxla25::xml::CharData>(&*tok)) out.push_back(std::move(text->Data));
  }
}

}  // namespace stratolink::internal
