/*
 * Routes a decoded command to the worker by an exact, case-sensitive match on its name; only
 * "quit" gives Next::quit.
 */
#include "protocol/dispatch.h"

namespace mvw {

Next dispatch(worker& w, const command& c) {
  const std::string& cmd = c.Cmd;
  if (cmd == "search" || cmd == "prepare") {
    w.lookup(c);
  } else if (cmd == "start") {
    w.start(c);
  } else if (cmd == "seek" || cmd == "show" || cmd == "hide" || cmd == "pause" || cmd == "resume" ||
             cmd == "layout" || cmd == "volume") {
    if (Error err = w.control(c)) w.fail(c.Request, err);
  } else if (cmd == "stop") {
    w.stop();
    w.emit({{"event", "stopped"}, {"request", c.Request}});
  } else if (cmd == "quit") {
    return Next::quit;
  } else if (!(w.testCommand && w.testCommand(w, c))) {
    // Reached when no test hook is set or the hook returns false, so a hook cannot override the
    // names above.
    w.fail(c.Request, Error("Unknown command"));
  }
  return Next::readMore;
}

}  // namespace mvw
