// Parameter blocks of the services API and the reading of the server's output. The calls
// themselves go through ibx::services, the one place that sees the client header.
#include "ibx/IBServices.h"

#include "rtl/SysUtils.h"

#include <cctype>

namespace ibx {

namespace {

// Codes of the services API that ibx::services does not list: the running-state query, and
// the attach item saying that file names in the action blocks are UTF-8.
constexpr unsigned char kInfoSvcRunning = 67;
constexpr unsigned char kSpbUtf8Filename = 118;
// A line of gbak output is far shorter; the length field of the reply is 16 bits.
constexpr std::size_t kReplySize = 32768;

std::string upper(std::string s)
{
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Attach block items: tag, one length byte, value.
void addShort(std::string &block, unsigned char tag, const std::string &value)
{
    if (value.size() > 255) throw EIBError("service parameter too long (" + std::to_string(value.size()) + " bytes)");
    block += static_cast<char>(tag);
    block += static_cast<char>(value.size());
    block += value;
}

// Action block items: tag, two length bytes (little-endian), value.
void addString(std::string &block, unsigned char tag, const std::string &value)
{
    if (value.size() > 0xFFFF) throw EIBError("service argument too long (" + std::to_string(value.size()) + " bytes)");
    block += static_cast<char>(tag);
    block += static_cast<char>(value.size() & 0xFF);
    block += static_cast<char>((value.size() >> 8) & 0xFF);
    block += value;
}

void addNumber(std::string &block, unsigned char tag, std::uint32_t value)
{
    block += static_cast<char>(tag);
    for (int i = 0; i < 4; ++i) block += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t readNumber(const std::string &reply, std::size_t at, int bytes)
{
    if (at + bytes > reply.size()) throw EIBError("short reply from the services manager");
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(reply[at + i])) << (8 * i);
    return value;
}

std::string attachBlock(const rtl::TStringList &params)
{
    std::string spb;
    spb += static_cast<char>(services::spb_version);
    spb += static_cast<char>(services::spb_current_version);
    for (int i = 0; i < params.Count(); ++i) {
        const std::string line = rtl::Trim(params[i]);
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        const std::string name = upper(rtl::Trim(line.substr(0, eq)));
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        if (name == "USER_NAME") addShort(spb, services::spb_user_name, value);
        else if (name == "PASSWORD") addShort(spb, services::spb_password, value);
        else throw EIBError("unknown service parameter '" + name + "'");
    }
    // Without it the client converts file names from its locale's character set, and a
    // process in the C locale cannot pass a name outside ASCII at all.
    spb += static_cast<char>(kSpbUtf8Filename);
    spb += static_cast<char>(0);
    return spb;
}

// File names go as the process's UTF-8 text, which is also how Linux names are on disk.
void addFiles(std::string &block, unsigned char tag, const rtl::TStringList &files)
{
    for (int i = 0; i < files.Count(); ++i)
        if (!files[i].empty()) addString(block, tag, files[i]);
}

} // namespace

// ---------------------------------------------------------------------------------------------

TIBCustomService::TIBCustomService(rtl::TComponent *owner) : rtl::TComponent(owner) {}

TIBCustomService::~TIBCustomService()
{
    try {
        Detach();
    } catch (const EIBError &) {
        // Dropped: the attachment is gone for this process whatever the server answered.
    }
}

std::string TIBCustomService::ServiceManagerName() const
{
    if (Protocol == TProtocol::Local) return LocalServerPrefix() + "service_mgr";
    if (ServerName.empty()) throw EIBError("no server name for a TCP service attachment");
    return ServerName + ":service_mgr";
}

void TIBCustomService::Attach()
{
    if (Active()) return;
    handle_ = services::Attach(ServiceManagerName(), attachBlock(Params));
    attached();
}

void TIBCustomService::Detach()
{
    services::Detach(handle_);
}

void TIBCustomService::checkActive() const
{
    if (!Active()) throw EIBError("the service is not attached to '" + ServerName + "'");
}

// ---------------------------------------------------------------------------------------------

void TIBControlService::ServiceStart()
{
    checkActive();
    services::Start(handle_, actionBlock());
    started();
}

bool TIBControlService::IsServiceRunning()
{
    checkActive();
    const std::string reply = services::Query(handle_, {}, std::string(1, static_cast<char>(kInfoSvcRunning)), 64);
    if (reply.empty() || static_cast<unsigned char>(reply[0]) != kInfoSvcRunning)
        throw EIBError("unexpected reply to a running-state query");
    return readNumber(reply, 1, 4) != 0;
}

// ---------------------------------------------------------------------------------------------

void TIBControlAndQueryService::reset()
{
    pending_.reset();
    eof_ = false;
}

// One isc_info_svc_line request: the server waits until it has a line, and answers an empty
// one only when its action has finished and the output is exhausted (lines of the action
// always end with the blank that stands for their line feed).
void TIBControlAndQueryService::fetch()
{
    checkActive();
    const std::string reply =
        services::Query(handle_, {}, std::string(1, static_cast<char>(services::info_svc_line)), kReplySize);
    if (reply.empty() || static_cast<unsigned char>(reply[0]) != services::info_svc_line)
        throw EIBError("unexpected reply to an output-line query");
    const std::uint32_t length = readNumber(reply, 1, 2);
    if (3 + length > reply.size()) throw EIBError("short reply from the services manager");
    if (length == 0) eof_ = true;
    else pending_ = reply.substr(3, length);
}

bool TIBControlAndQueryService::Eof()
{
    if (!pending_ && !eof_) fetch();
    return !pending_ && eof_;
}

std::string TIBControlAndQueryService::GetNextLine()
{
    if (!pending_ && !eof_) fetch();
    if (!pending_) return {};
    std::string line = std::move(*pending_);
    pending_.reset();
    return line;
}

// ---------------------------------------------------------------------------------------------

std::string TIBBackupService::actionBlock() const
{
    if (DatabaseName.empty()) throw EIBError("no database name for the backup");
    if (BackupFile.Count() == 0 || BackupFile[0].empty()) throw EIBError("no backup file for '" + DatabaseName + "'");
    std::string block(1, static_cast<char>(services::action_svc_backup));
    addString(block, services::spb_dbname, DatabaseName);
    addFiles(block, services::spb_bkp_file, BackupFile);
    if (Verbose) block += static_cast<char>(services::spb_verbose);
    return block;
}

std::string TIBRestoreService::actionBlock() const
{
    if (BackupFile.Count() == 0 || BackupFile[0].empty()) throw EIBError("no backup file to restore");
    if (DatabaseName.Count() == 0 || DatabaseName[0].empty()) throw EIBError("no database to restore into");
    std::string block(1, static_cast<char>(services::action_svc_restore));
    addFiles(block, services::spb_bkp_file, BackupFile);
    addFiles(block, services::spb_dbname, DatabaseName);
    if (Verbose) block += static_cast<char>(services::spb_verbose);
    std::uint32_t options = 0;
    if (Options.count(TRestoreOption::Replace)) options |= services::spb_res_replace;
    if (Options.count(TRestoreOption::CreateNewDB)) options |= services::spb_res_create;
    addNumber(block, services::spb_options, options);
    if (PageSize > 0) addNumber(block, services::spb_res_page_size, static_cast<std::uint32_t>(PageSize));
    return block;
}

} // namespace ibx
