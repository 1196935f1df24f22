#pragma once
// The process's configuration record: filled once at start-up, then only read.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sv::config {

// Members carry the key names exactly (`Logger.Level`, `Cleaner.TTLHours`); a key no source gives stays zero.
struct LoggerConfig {
    std::string Level;
    bool AddCaller = false;
    std::vector<std::string> OutputPaths;
    bool operator==(const LoggerConfig&) const = default;
};

struct StorageConfig {
    std::string RootDir;
    std::string QuarantineIndexName;
    std::string QuarantineConnSuffix;
    std::string ActivityMonitorIndexName;
    std::string ActivityMonitorConnSuffix;
    int64_t MaxConnections = 0;
    int64_t MaxIdleConnections = 0;
    bool operator==(const StorageConfig&) const = default;
};

struct ServerConfig {
    std::string APIVersion;
    std::string Address;
    std::string SocketAddress;
    std::string RspamdToken;
    bool operator==(const ServerConfig&) const = default;
};

struct CleanerConfig {
    std::string RootDir;
    double Factor = 0;
    std::chrono::nanoseconds Interval{0};
    int64_t AvgMailSizeBytes = 0;
    int64_t TTLHours = 0;
    int64_t BatchSize = 0;
    std::chrono::nanoseconds OptimizeDBInterval{0};
    bool operator==(const CleanerConfig&) const = default;
};

struct StatConfig {
    std::chrono::nanoseconds PushInterval{0};
    std::string StatServer;
    bool Insecure = false;
    std::string RspamdCtlAddress;
    std::string RspamdSocketAddress;
    bool operator==(const StatConfig&) const = default;
};

struct EnvironmentConfig {
    std::string LicenseFile;
    std::string ZEFAFile;
    std::string ZEFATokenFile;
    std::string IncomingConfigFile;
    std::chrono::nanoseconds CheckInterval{0};
    bool operator==(const EnvironmentConfig&) const = default;
};

struct SentryConfig {
    bool Enabled = false;
    std::string Dsn;
    bool Debug = false;
    std::string Environment;
    bool operator==(const SentryConfig&) const = default;
};

struct NotificationsConfig {
    bool Enabled = false;
    std::string SocketPath;
    std::string ScriptPath;
    std::chrono::nanoseconds Interval{0};
    bool operator==(const NotificationsConfig&) const = default;
};

struct OstrelConfig {
    std::string Url;
    std::string Token;
    bool operator==(const OstrelConfig&) const = default;
};

struct ZavozediConfig {
    std::vector<std::string> Plugins;
    bool operator==(const ZavozediConfig&) const = default;
};

struct SenderObjectConfig {
    bool CacheEnabled = false;
    bool operator==(const SenderObjectConfig&) const = default;
};

struct RuntimeConfig {
    bool UseHttpPprof = false;
    bool UseRouterCache = false;
    bool operator==(const RuntimeConfig&) const = default;
};

struct QuarantineConfig {
    LoggerConfig Logger;
    StorageConfig Storage;
    ServerConfig Server;
    CleanerConfig Cleaner;
    StatConfig Stat;
    EnvironmentConfig Environment;
    SentryConfig Sentry;
    NotificationsConfig Notifications;
    OstrelConfig Ostrel;
    ZavozediConfig Zavozedi;
    SenderObjectConfig SenderObject;
    RuntimeConfig Runtime;

    // Diagnostics text, one block per section; the tokens and the DSN are masked.
    std::string String() const;

    bool operator==(const QuarantineConfig&) const = default;
};

// The process record (empty until the loader fills it). Written only at start-up, before any task reads it,
// and by tests; everything else treats it as read-only.
QuarantineConfig& Instance();

}  // namespace sv::config
