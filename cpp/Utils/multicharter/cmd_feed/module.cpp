/*
 * Runs the imports first, then defines QueueHandler in the same module.
 */
#include "cmd_feed.hpp"

KV_MODULE(cmd_feed, cmd_feed::module_scope, m) {
    using namespace cmd_feed;
    body_imports(m);
    def_queue_handler(m);
}
