#!/usr/bin/env bash
# The shared object exports its documented surface and nothing else.
# check_exports.sh SO [mt]: with "mt", SO is the variant for Kea's
# multi-threaded server, whose surface is the same plus
# multi_threading_compatible.
set -euo pipefail
so=$1
variant=${2:-}
expected=$(cat <<'LIST'
KEA_FAILURE
KEA_SUCCESS
create_subnet4(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >)
debug_logfile
is_qevlease4_in_range(isc::asiolink::IOAddress const&, std::vector<boost::shared_ptr<isc::dhcp::Subnet4>, std::allocator<boost::shared_ptr<isc::dhcp::Subnet4> > > const&)
kea_qevlease4(isc::hooks::CalloutHandle&, boost::shared_ptr<isc::dhcp::Subnet4>, boost::shared_ptr<isc::dhcp::Lease4>, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >)
kea_qevlease4_byte_prefix
kea_qevlease4_enabled
kea_qevlease4_subnets
lease4_renew
lease4_select
load
match_byte_prefix(std::vector<unsigned char, std::allocator<unsigned char> > const&, std::vector<unsigned char, std::allocator<unsigned char> > const&)
parse_subnet_prefix(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)
pkt4_receive
pkt4_send
print_qevlease4_subnets[abi:cxx11](std::vector<boost::shared_ptr<isc::dhcp::Subnet4>, std::allocator<boost::shared_ptr<isc::dhcp::Subnet4> > > const&)
unload
version
LIST
)
# Sanitizer builds add their own runtime hooks (__asan_*, __ubsan_*); they
# are the tool's, not the library's.
actual=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v -E '^(__asan|__ubsan|__sanitizer|__lsan|_init$|_fini$)' | c++filt | LC_ALL=C sort)
if [ "$variant" = mt ]; then
  expected=$(printf '%s\nmulti_threading_compatible' "$expected")
fi
expected=$(printf '%s\n' "$expected" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "exported surface differs:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exported surface OK"
