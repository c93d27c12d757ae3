#include "server_answers.h"

#include <thread>

#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

namespace ulogi::test {

bool ServerAnswers(MemoryServer& server, const std::string& name) {
  auto root = u::IUsagelogServer::Connect();
  auto session = root ? root->registerClient(name) : nullptr;
  if (!session) return false;
  session->logUiAction(u::UiAction(name + ":0"));
  for (const auto& s : server.Sessions()) {
    if (s->Client() == name) return s->NextOf(name) == 1;
  }
  return false;
}

bool ServerAnswersSoon(MemoryServer& server, const std::string& name, std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (ServerAnswers(server, name)) return true;
    } catch (const vorn::proglibs::ipc2::ConnectError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace ulogi::test
