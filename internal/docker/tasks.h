#pragma once
// Graph steps that are the same for every flavour. Each group appends its steps to a state and
// returns the new state; nothing runs until the graph is solved, where a failing step fails the
// solve.

#include "platform/buildengine/llb/state.h"

namespace internal::docker {

/// Guest-tools and logging set-up: unit overrides, the log redirector, the kubeconfig copy for
/// users, module block lists, journal size, log rotation, password ageing off.
platform::buildengine::llb::State CommonSysTasks(const platform::buildengine::llb::State& state);

/// Links and enables the Kubernetes node services, writes the shell completions, and leaves
/// containerd disabled (kubelet's configuration starts it).
platform::buildengine::llb::State CommonK8sTasks(const platform::buildengine::llb::State& state);

/// Generalisation: removes the instance identity (cloud-init state, machine id, host name, host
/// keys, network configuration), login records, logs and swap files.
platform::buildengine::llb::State CommonSysPrepTasks(const platform::buildengine::llb::State& state);

}  // namespace internal::docker
