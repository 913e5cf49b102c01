/*
 * Turns the XML file into checked settings and runs the one service they describe. Read parses the
 * document and passes the service element to ReadService, which checks each attribute through its
 * own parser; a bad value ends in Fail, whose exception names the file and the cause. Configure
 * builds and starts the service from the result and keeps it in a global behind a mutex, and
 * Shutdown takes it out again and stops it. Nothing is started until the whole file has been
 * accepted.
 */
#include "stated/RemotingConfiguration.h"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <stdexcept>
#include <string_view>

namespace QelState {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootElement = "stated";
constexpr std::string_view kServiceElement = "service";
constexpr std::string_view kSessionState = "session-state";
constexpr long kMaxTimeoutSeconds = 365L * 24 * 3600;

// Guards g_service, which is non-null from a successful Configure until the next Shutdown.
std::mutex g_lock;
std::unique_ptr<SessionStateService> g_service;

[[noreturn]] void Fail(const std::string& path, const std::string& what)
{
    throw std::runtime_error("Service configuration " + path + ": " + what);
}

std::chrono::seconds ParseTimeout(const std::string& path, std::string_view text)
{
    long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The end test refuses trailing text such as \"20m\", and ec catches both missing digits and
    // numbers too large for a long.
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kMaxTimeoutSeconds)
        Fail(path, "timeout \"" + std::string(text) + "\" is not a number of seconds from 1 to " +
                       std::to_string(kMaxTimeoutSeconds));
    return std::chrono::seconds(seconds);
}

constexpr long kMaxIdleSeconds = 24L * 3600;

std::chrono::seconds ParseIdle(const std::string& path, std::string_view text)
{
    long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Same checks as for the time-out, with one day as the upper bound.
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kMaxIdleSeconds)
        Fail(path, "idle \"" + std::string(text) + "\" is not a number of seconds from 1 to " +
                       std::to_string(kMaxIdleSeconds));
    return std::chrono::seconds(seconds);
}

// Bytes, or with a K, M or G suffix binary multiples of them.
std::size_t ParseLimit(const std::string& path, std::string_view text)
{
    std::size_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // What follows the digits is the suffix. For \"256M\" the number is 256 and the shift 20,
    // giving 268435456 bytes.
    std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
    unsigned shift = 0;
    if (rest == "K" || rest == "k")
        shift = 10;
    else if (rest == "M" || rest == "m")
        shift = 20;
    else if (rest == "G" || rest == "g")
        shift = 30;
    else if (!rest.empty())
        number = 0;
    constexpr std::size_t kMax = std::size_t{1} << 46;
    // The bound is shifted down instead of the number up, so the comparison cannot overflow. With
    // M, the largest number allowed is 67108864.
    if (ec != std::errc() || number < 1 || number > (kMax >> shift))
        Fail(path, "limit \"" + std::string(text) + "\" is not a byte count from 1 to 64T (K, M or G may follow)");
    return number << shift;
}

ServiceSettings ReadService(const std::string& path, const pugi::xml_node& node)
{
    // pugixml gives an empty string for a missing attribute, so a service without a type is
    // refused here too.
    const std::string_view type = node.attribute("type").value();
    if (type != kSessionState)
        Fail(path, "unknown service \"" + std::string(type) + "\"");
    ServiceSettings settings;
    bool haveSocket = false;
    for (const pugi::xml_attribute& attr : node.attributes()) {
        const std::string_view name = attr.name();
        const std::string_view value = attr.value();
        if (name == "type")
            continue;
        // An empty socket value fails this test and falls through the chain to the final Fail,
        // which is why that message also says \"empty\".
        if (name == "socket" && !value.empty()) {
            const fs::path socket(value);
            // With the configuration at /etc/app/stated.xml, \"state.sock\" becomes
            // /etc/app/state.sock. Making the path absolute first means the result no longer
            // depends on the working directory at the time of use.
            settings.socketPath =
                socket.is_absolute() ? socket.string() : (fs::absolute(path).parent_path() / socket).string();
            haveSocket = true;
        } else if (name == "timeout") {
            settings.itemTimeout = ParseTimeout(path, value);
        } else if (name == "limit") {
            settings.storeLimit = ParseLimit(path, value);
        } else if (name == "idle") {
            settings.idleTimeout = ParseIdle(path, value);
        } else {
            Fail(path, "unknown or empty attribute \"" + std::string(name) + "\" of the service");
        }
    }
    if (!haveSocket)
        Fail(path, "the session-state service needs a socket path");
    return settings;
}

}  // namespace

RemotingSettings RemotingConfiguration::Read(const std::string& path)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
    if (!parsed)
        Fail(path, std::string(parsed.description()) + " at byte " + std::to_string(parsed.offset));
    const pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != kRootElement)
        Fail(path, "the root element is not <" + std::string(kRootElement) + ">");
    if (root.first_attribute())
        Fail(path, "<" + std::string(kRootElement) + "> takes no attributes");

    RemotingSettings settings;
    for (const pugi::xml_node& child : root.children()) {
        // Skips nodes that are not elements, such as comments and text.
        if (child.type() != pugi::node_element)
            continue;
        if (std::string_view(child.name()) != kServiceElement)
            Fail(path, "unknown element <" + std::string(child.name()) + ">");
        // A filled optional means an earlier service element was already accepted.
        if (settings.sessionState)
            Fail(path, "more than one service");
        settings.sessionState = ReadService(path, child);
    }
    return settings;
}

void RemotingConfiguration::Configure(const std::string& path)
{
    RemotingSettings settings = Read(path);
    if (!settings.sessionState)
        return;
    // Parsing and construction happen before the lock is taken, so it is held just for the check,
    // the start and the hand-over.
    auto service = std::make_unique<SessionStateService>(std::move(*settings.sessionState));
    std::lock_guard lock(g_lock);
    if (g_service)
        throw std::runtime_error("Service configuration " + path + ": a service is already running");
    // Started before it is stored: if Start throws, g_service stays empty and a later Configure
    // can try again. Holding the lock throughout keeps two callers from both starting one.
    service->Start();
    g_service = std::move(service);
}

void RemotingConfiguration::Shutdown()
{
    std::unique_ptr<SessionStateService> service;
    {
        std::lock_guard lock(g_lock);
        // Moved out under the lock and stopped after its release, so other callers need not wait
        // for Stop. A second Shutdown finds null and does nothing.
        service = std::move(g_service);
    }
    if (service)
        service->Stop();
}

}  // namespace QelState
