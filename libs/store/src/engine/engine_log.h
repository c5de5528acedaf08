// The database engine's own messages go to the logging facade, never to the terminal.
#pragma once

namespace orvel::store::detail {

// Once per process, before the engine starts: the engine's error log feeds the facade
// (target "orvel_store::engine") and the cipher layer's own writer to stderr is switched
// off. Every path that opens a connection calls it first.
void install_engine_log();

}  // namespace orvel::store::detail
