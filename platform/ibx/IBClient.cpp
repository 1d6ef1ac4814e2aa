// The Firebird client calls shared by the adapter's sources: status vectors, parameter-block
// items, the local server's address and the services API.
#include "IBClient.h"

#include "rtl/CodePage.h"

#include <atomic>
#include <cctype>

namespace ibx {

// Database and service handles are stored and returned as std::uint32_t, so the build stops if the
// client's handle type has another size.
static_assert(sizeof(isc_db_handle) == sizeof(std::uint32_t), "handles are held as 32-bit values");

namespace services {
// The services layer's own constants must equal the client header's, so blocks built under either
// name carry the same bytes.
static_assert(spb_version == isc_spb_version && spb_current_version == isc_spb_current_version);
static_assert(spb_user_name == isc_spb_user_name && spb_password == isc_spb_password);
static_assert(spb_dbname == isc_spb_dbname && spb_verbose == isc_spb_verbose && spb_options == isc_spb_options);
static_assert(spb_verbint == isc_spb_verbint);
static_assert(action_svc_backup == isc_action_svc_backup && action_svc_restore == isc_action_svc_restore);
static_assert(spb_bkp_file == isc_spb_bkp_file && spb_res_page_size == isc_spb_res_page_size);
static_assert(spb_res_access_mode == isc_spb_res_access_mode);
static_assert(spb_res_replace == isc_spb_res_replace && spb_res_create == isc_spb_res_create);
static_assert(info_end == isc_info_end && info_truncated == isc_info_truncated);
static_assert(info_data_not_ready == isc_info_data_not_ready);
static_assert(info_svc_line == isc_info_svc_line && info_svc_to_eof == isc_info_svc_to_eof);
static_assert(info_svc_timeout == isc_info_svc_timeout);
} // namespace services

namespace {
// Atomic, so a setter on one thread and readers on others never race; 3050 is the port that
// LocalServerPrefix leaves unnamed.
std::atomic<int> localServerPort{3050};
}

void SetLocalServerPort(int port) { localServerPort = port; }

int LocalServerPort() { return localServerPort; }

std::string LocalServerPrefix()
{
    // Read once, so the comparison and the built string use the same value.
    const int port = localServerPort;
    // For example, port 3050 gives "localhost:" and port 3051 gives "localhost/3051:".
    return port == 3050 ? std::string("localhost:") : "localhost/" + std::to_string(port) + ":";
}

namespace detail {

[[noreturn]] void raiseStatus(const ISC_STATUS *status)
{
    const ISC_LONG sqlCode = isc_sqlcode(status);
    // The second element of the vector is the first error code, kept as the GDS code.
    const long gds = status[1];
    std::string message;
    const ISC_STATUS *cursor = status;
    char line[1024];
    // fb_interpret advances cursor through the vector and returns 0 when no message is left; the
    // lines are joined with newlines.
    while (fb_interpret(line, sizeof line, &cursor) > 0) {
        if (!message.empty()) message += '\n';
        message += line;
    }
    // Object names inside the text come in the connection's code page.
    if (!rtl::IsValidUtf8(message)) message = rtl::AnsiToUtf8(message);
    throw EIBError(message, static_cast<int>(sqlCode), gds);
}

void check(const Status &status)
{
    // An error vector starts with 1, and a zero in the second element means no error.
    if (status[0] == 1 && status[1] != 0) raiseStatus(status);
}

std::string upper(std::string s)
{
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string &s) { return rtl::Trim(s); }

std::string withServer(const std::string &name)
{
    // "/data/a.fdb", "employee" and an empty name get the local prefix; "host:/data/a.fdb" is
    // returned unchanged.
    if (name.empty() || name[0] == '/' || name.find(':') == std::string::npos) return LocalServerPrefix() + name;
    return name;
}

void addItem(std::string &block, unsigned char code, const std::string &value)
{
    // An item is the code, one length byte and the bytes, so a value must fit in one byte's count.
    if (value.size() > 255) throw EIBError("parameter value too long (" + std::to_string(value.size()) + " bytes)");
    block += static_cast<char>(code);
    block += static_cast<char>(value.size());
    block += value;
}

void addNumber(std::string &block, unsigned char code, std::uint32_t value)
{
    block += static_cast<char>(code);
    block += static_cast<char>(4);
    // Number items are always four bytes, least significant first: 3050 becomes 0xEA 0x0B 0x00
    // 0x00.
    for (int i = 0; i < 4; ++i) block += static_cast<char>((value >> (8 * i)) & 0xFF);
}

Utf8Names::Utf8Names()
{
    // One locale object for every thread; made once, never freed.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // If the locale could not be made, previous_ stays null and the destructor changes nothing.
    if (utf8) previous_ = uselocale(utf8);
}

Utf8Names::~Utf8Names()
{
    if (previous_) uselocale(previous_);
}

} // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------
namespace services {

std::uint32_t Attach(const std::string &serviceName, const std::string &spb)
{
    Status status{};
    isc_svc_handle handle = 0;
    const std::string &name = serviceName;
    // Held across the attach, so the service name goes through the client's conversion as UTF-8.
    const Utf8Names utf8;
    isc_service_attach(status, static_cast<unsigned short>(name.size()), name.c_str(), &handle,
                       static_cast<unsigned short>(spb.size()), spb.data());
    check(status);
    return handle;
}

void Detach(std::uint32_t &handle)
{
    // A zero handle means nothing is attached, and the call does nothing.
    if (!handle) return;
    Status status{};
    isc_svc_handle h = handle;
    isc_service_detach(status, &h);
    // The caller's handle is zeroed before check, so even a detach that raises leaves it cleared.
    handle = 0;
    check(status);
}

void Start(std::uint32_t handle, const std::string &request)
{
    Status status{};
    isc_svc_handle h = handle;
    const Utf8Names utf8;
    isc_service_start(status, &h, nullptr, static_cast<unsigned short>(request.size()), request.data());
    check(status);
}

std::string Query(std::uint32_t handle, const std::string &sendItems, const std::string &requestItems, std::size_t bufferSize)
{
    Status status{};
    isc_svc_handle h = handle;
    // The whole buffer of bufferSize bytes is returned, unused trailing bytes included, for the
    // caller to parse.
    std::string buffer(bufferSize, '\0');
    isc_service_query(status, &h, nullptr, static_cast<unsigned short>(sendItems.size()), sendItems.empty() ? nullptr : sendItems.data(),
                      static_cast<unsigned short>(requestItems.size()), requestItems.data(), static_cast<unsigned short>(buffer.size()),
                      buffer.data());
    check(status);
    return buffer;
}

} // namespace services

} // namespace ibx
