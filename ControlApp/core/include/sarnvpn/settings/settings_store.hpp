// How connection control reaches the shared settings store and the blocking pool: small seams so
// tests hand in a store over a temporary directory (or none) and run background work inline.
#pragma once

#include <SarnVPNKit/shared_defaults.hpp>

#include <functional>
#include <memory>

namespace sarn::rt {
class Runtime;
}

namespace sarn::app {

// The application group's settings store, or none while it is unavailable.
using StoreProvider = std::function<std::shared_ptr<kit::SharedDefaults>()>;

// Runs a job that may block (HTTP, keychain, files) off the caller's thread.
using BlockingQueue = std::function<void(std::function<void()>)>;

// A queue onto the run time's blocking pool. The run time must outlive every job queued.
BlockingQueue onBlockingPool(rt::Runtime& runtime);

}  // namespace sarn::app
