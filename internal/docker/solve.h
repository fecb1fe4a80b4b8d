#pragma once
// Turning build-graph states into host files: one solve of a state into a tar archive, the host
// directories a solve may read as local sources, the copy of one path of a graph out to a host
// directory, a gzip-compressed tar of host files, and a sanitised debug record of what a solve
// built.
//
//   auto resp = BuildState(ctx, "rootfs.tar", {"cache"}, state);   // state may read Local("cache")

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/buildengine/client/client.h"
#include "platform/buildengine/definition/op.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/session/session.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

struct archive;

namespace internal::docker {

using SolveResponse = platform::buildengine::client::SolveResponse;
using Attachable = platform::buildengine::session::Attachable;

/// The untar limits of a graph-to-host copy.
inline constexpr int64_t kCopyMaxTotalBytes = int64_t{16} << 30;
inline constexpr int64_t kCopyMaxFileBytes = int64_t{4} << 30;
inline constexpr int64_t kCopyMaxEntries = 500000;

/// Solves state into a tar archive at archive (made or replaced whole; a link or special file
/// there is refused), offering the working directory's entries of local_names as local sources
/// and attachables (such as a secret store) to the engine. Plain progress goes to standard
/// error. A failed solve leaves no archive at the path, only what was there before; a state that
/// cannot be marshalled creates nothing and opens no client.
platform::errors::Result<SolveResponse> BuildStateWithSecrets(
    const platform::context::Context& ctx, const std::string& archive,
    const std::vector<std::string>& local_names, const platform::buildengine::llb::State& state,
    std::vector<std::shared_ptr<Attachable>> attachables);

/// BuildStateWithSecrets without attachables.
platform::errors::Result<SolveResponse> BuildState(const platform::context::Context& ctx,
                                                   const std::string& archive,
                                                   const std::vector<std::string>& local_names,
                                                   const platform::buildengine::llb::State& state);

/// What one solve-and-export differs in: its messages, its progress label, and the export that
/// prepare makes once the client is open (an archive file, a directory).
struct SolveExport {
  std::string marshal_error;   ///< "error marshaling state"
  std::string solve_error;     ///< "error solving docker template"
  std::string progress_desc;   ///< the progress writer's description
  std::string progress_label;  ///< the progress writer's label
  std::function<platform::errors::Result<platform::buildengine::client::ExportEntry>()> prepare;
};

/// Marshals state, opens the engine client (closed on every way out), runs prepare, then solves
/// with the local sources of local_names and attachables, the plain progress on standard error
/// drained before returning.
platform::errors::Result<SolveResponse> SolveAndExport(
    const platform::context::Context& ctx, const std::vector<std::string>& local_names,
    const platform::buildengine::llb::State& state,
    std::vector<std::shared_ptr<Attachable>> attachables, const SolveExport& how);

/// The platform every state is marshalled for: linux/amd64, whatever the host.
platform::buildengine::definition::Platform hostMarshalOpts();

/// The local sources of names: each the working directory with the name as its one include
/// pattern. A repeated name replaces the earlier entry.
platform::errors::Result<std::map<std::string, platform::buildengine::session::LocalDir>>
createLocalMountsMap(const std::vector<std::string>& names);

/// The graph CopyFromllb2Local solves: the local source dir with path of state copied to dir/path.
platform::buildengine::llb::State copyToLocalState(const std::string& dir, const std::string& path,
                                                   const platform::buildengine::llb::State& state);

/// Copies path (inside state) into the host directory dir through a solve into archive; the
/// copy lands at dir/dir/path. The archive stays for the caller to remove.
platform::errors::Status CopyFromllb2Local(const platform::context::Context& ctx,
                                           const std::string& dir, const std::string& path,
                                           const std::string& archive,
                                           const platform::buildengine::llb::State& state);

/// Writes out_dir/archive_name as gzip over tar, holding the regular files and symbolic links at
/// or below paths, named relative to base. The archive appears there whole or not at all (it
/// replaces only a regular file). Problems with single paths are only logged, the path left out,
/// as long as the archive stays whole: a member whose header went out but whose content could not
/// follow (a read or a write failing midway) fails the call, and so does the archive file's own
/// creation or final write. No entry: no archive.
platform::errors::Status archiveFilesAndDirectories(const std::string& base,
                                                    const std::string& out_dir,
                                                    const std::string& archive_name,
                                                    const std::vector<std::string>& paths,
                                                    const std::string& label);

/// What an error of addFileToTar wraps when the entry's header is in the archive but the entry is
/// not whole: the archive no longer holds what it says.
extern const platform::errors::Error ErrBrokenArchive;

/// Adds the entry at path as name with st's size, mode and modification time and no owner: a
/// regular file with its content, a symbolic link as a link entry (its target text only).
/// Anything else is refused, before anything is written.
platform::errors::Status addFileToTar(struct archive* tar, const std::string& path,
                                      const std::string& name, const struct stat& st);

/// The build information with the environment of every RUN operation emptied.
platform::errors::Result<std::string> SanitiseBuildInfo(const std::string& json);

/// Logs the sanitised build information of resp at DEBUG ("Build info"), or a warning when it
/// cannot be decoded; nothing for an absent response.
void logBuildInfoDebug(const SolveResponse* resp);

}  // namespace internal::docker
