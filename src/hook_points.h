// The server's hook points the library registers callouts on, each name
// spelled once.
#ifndef QEVLEASE_HOOK_POINTS_H
#define QEVLEASE_HOOK_POINTS_H

namespace qevlease {

inline constexpr const char* RECEIVE_HOOK = "pkt4_receive";
inline constexpr const char* PREPARE_HOOK = "subnet4_select";
inline constexpr const char* SELECT_HOOK = "lease4_select";
inline constexpr const char* RENEW_HOOK = "lease4_renew";
inline constexpr const char* SEND_HOOK = "pkt4_send";
inline constexpr const char* CONFIGURED_HOOK = "dhcp4_srv_configured";

} // namespace qevlease

#endif
