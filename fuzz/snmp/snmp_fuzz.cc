// The SNMP answer reader: the BER of a response PDU decoded by the SNMP
// library and copied out into the check's variables, as every GET and walk
// of the "snmp" check and of the discovery scan reads them.
#include <cstring>
#include <vector>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include "common/fuzz_input.h"
#include "sensor/plugins/snmp/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The library's decoder writes nothing to its input, but takes it mutable.
  std::vector<u_char> ber(data, data + size);
  size_t len = ber.size();
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
  pdu->version = SNMP_VERSION_2c;
  if (snmp_pdu_parse(pdu, ber.data(), &len) == 0) {
    for (const auto& v : bc::plugins::snmp::VariablesOf(*pdu)) {
      if (bc::plugins::snmp::ParseOid(v.name) != v.oid && !v.oid.empty()) bc::fuzz::Violated();
    }
  }
  snmp_free_pdu(pdu);
  return 0;
}
