// zq mqtt's forwarded mailbox messages and acknowledgements from the broker:
// any bytes are taken or refused without a crash, and a message taken is
// written back to the same bytes.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "bridges/mqtt/mqtt_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  MqttWireAck ack;
  if (mqtt_wire_decode_ack(bytes, &ack, &error) && mqtt_wire_encode_ack(ack) != bytes) abort();
  MqttWireMessage m;
  if (!mqtt_wire_decode(bytes, &m, &error)) {
    if (error.empty()) abort();  // a refusal always says why
    return 0;
  }
  std::string again;
  if (!mqtt_wire_encode(m, &again) || again != bytes) abort();
  return 0;
}
