/*
 * Wraps sd-bus's C calls so that failures come back as Error and buses and messages are owned from
 * the moment they exist. A caller builds a message with newMethodCall(), then passes it to
 * callSync() or sends it itself.
 */
#include "platform/sd_bus.hpp"

namespace tarnwick::sd {

Error busError(int r, const sd_bus_error* error, std::string what) {
  Error e{r < 0 ? r : -EIO, {}, std::move(what)};
  if (error != nullptr && sd_bus_error_is_set(error)) {
    e.name = error->name;
    if (error->message != nullptr) e.name.append(" (").append(error->message).append(")");
    // A named D-Bus error replaces the errno: the name, with any message in brackets, says what
    // happened, and the code becomes 0.
    e.code = 0;
  }
  return e;
}

Result<Bus> openBus(BusKind kind) {
  sd_bus* raw = nullptr;
  const int r = kind == BusKind::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
  Bus bus(raw);
  if (r < 0) {
    return errnoError(r, kind == BusKind::system ? "connecting to the system bus"
                                                 : "connecting to the session bus");
  }
  return bus;
}

Result<Message> newMethodCall(sd_bus* bus, const MethodCall& call) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, call.destination, call.path, call.interface,
                                         call.member);
  Message message(raw);
  // A call to a name nobody owns then fails instead of having the bus start the service.
  if (r >= 0) r = sd_bus_message_set_auto_start(raw, 0);
  if (r < 0) return errnoError(r, std::string(call.member) + ": building the call");
  return message;
}

Result<Message> callSync(sd_bus* bus, sd_bus_message* message, const MethodCall& call) {
  BusError error;
  sd_bus_message* raw = nullptr;
  const int r =
      sd_bus_call(bus, message, static_cast<std::uint64_t>(call.timeout.count()), &error, &raw);
  Message reply(raw);
  if (r < 0) return busError(r, &error, call.member);
  // Checked here so that callers can read the reply by the signature they declared.
  if (sd_bus_message_has_signature(raw, call.replySignature) <= 0) {
    return Error{-EBADMSG, {}, std::string(call.member) + ": reply of an unexpected type"};
  }
  return reply;
}

}  // namespace tarnwick::sd
