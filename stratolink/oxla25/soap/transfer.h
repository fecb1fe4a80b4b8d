#pragma once
// File transfers of the SOAP client: datastore files and the disks of import and export leases
// go up and down over the client's HTTP client (its transport, TLS trust and cookie jar) but not
// through Do: no user agent of the library and no cookie fix. Progress goes to a sink through a
// counting reader, which is told how the transfer ended.
//
//   soap::Upload up{.Progress = sink};
//   auto st = client->UploadFile(ctx, "disk.vmdk", url, &up);   // up.ContentLength: the file's size

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/cookie.h"
#include "platform/http/http.h"
#include "stratolink/oxla25/progress/progress.h"

namespace stratolink::oxla25::soap {

namespace errors = ::platform::errors;

/// Where a transfer reads its bytes from: the count placed in buf, 0 at the end of data, or the
/// error that ends the transfer.
using Reader = ::platform::http::BodyReader;
/// Takes the bytes of a download as they arrive; an error stops the copy.
using Writer = std::function<errors::Status(std::string_view data)>;

/// How an upload is sent. The defaults: "PUT" of "application/octet-stream".
struct Upload {
  /// Sent as "Content-Type".
  std::string Type = "application/octet-stream";
  std::string Method = "PUT";
  /// The declared length of the body; 0: none (the body goes chunked). A body that turns out
  /// shorter or longer fails the upload.
  std::int64_t ContentLength = 0;
  /// More request headers, added beside those of the upload (a name given twice keeps both).
  std::map<std::string, std::string> Headers = {};
  /// A cookie sent with the request.
  std::optional<::platform::http::Cookie> Ticket = {};
  std::shared_ptr<progress::Sinker> Progress = {};
  /// Close the connection after this request.
  bool Close = false;
  /// A thumbprint the server handed out for the URL's host (a lease's device, a service ticket):
  /// this transfer alone trusts it, where the user pinned none (TransferClient).
  std::string Thumbprint = {};
};

/// How a download is asked for. The default: "GET".
struct Download {
  std::string Method = "GET";
  std::map<std::string, std::string> Headers = {};
  std::optional<::platform::http::Cookie> Ticket = {};
  std::shared_ptr<progress::Sinker> Progress = {};
  /// DownloadFile writes the data into it as well, before the file.
  soap::Writer Writer = {};
  bool Close = false;
  /// As for Upload.
  std::string Thumbprint = {};
  /// The pace of the transfer this request goes on with (a read that asks for the rest of a
  /// range where an answer ended short): its windows run on across the requests that carry it.
  /// None: a pace of its own, the client's TransferPace.
  std::shared_ptr<::platform::http::PaceMeter> Pace = {};
};

/// The default parameters (a copy).
inline Upload DefaultUpload() { return Upload{}; }
inline Download DefaultDownload() { return Download{}; }

/// The body of a download, read and closed by its caller.
struct DownloadBody {
  std::unique_ptr<::platform::http::Response> Body;
  /// The length the answer declared; -1 when it declared none.
  std::int64_t ContentLength = -1;
};

}  // namespace stratolink::oxla25::soap
