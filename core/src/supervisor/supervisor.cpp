#include "supervisor/supervisor.hpp"

namespace tessarine {

Supervisor::Supervisor(const asio::any_io_executor& ex, SupervisorOptions options)
    : ex_(ex),
      options_(std::move(options)),
      store_(StateStore::load(options_.state_path)),
      paths_(CommandPaths::make(options_.install_dir())),
      shared_(std::make_shared<SharedState>(ex)),
      shutdown_(ex),
      spawn_lock_(std::make_shared<std::mutex>()) {}

}  // namespace tessarine
