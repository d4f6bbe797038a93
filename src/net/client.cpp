#include "net/client.hpp"

namespace net {

Client::Client(std::ostream* log_target) : log_(log_target, "") {}

Client::~Client() { close_logs(); }

}  // namespace net
