/*
 * Walks the configuration record by name: one template hands each section to a callback, and the
 * other picks a section's key list at compile time from the section's type. A caller nests the
 * two, calling ForEachField inside the ForEachSection callback. Members differ in type, so that
 * callback has to be generic. A const record yields const members and a mutable one writable
 * references, which lets the same lists serve reading and filling.
 */
#pragma once
// The record's shape as data: every section and key in declaration order, for the decoder and the writers.
#include <type_traits>

#include "config/config.h"

namespace sv::config {

// f(name, section) for each section, in declaration order. C is QuarantineConfig, const or not.
template <typename C, typename F>
requires std::is_same_v<std::remove_const_t<C>, QuarantineConfig>
void ForEachSection(C& c, F&& f) {
    // Name and member are paired by hand. A section added to the record but not here still
    // compiles: the walk skips it, and UnknownKeys then reports its keys as unknown. A section
    // added here also needs a branch in ForEachField, or nesting the two fails to build.
    f("Logger", c.Logger);
    f("Storage", c.Storage);
    f("Server", c.Server);
    f("Cleaner", c.Cleaner);
    f("Stat", c.Stat);
    f("Environment", c.Environment);
    f("Sentry", c.Sentry);
    f("Notifications", c.Notifications);
    f("Ostrel", c.Ostrel);
    f("Zavozedi", c.Zavozedi);
    f("SenderObject", c.SenderObject);
    f("Runtime", c.Runtime);
}

// For a const record S is deduced as const, and is_same_v would then match none of the branches
// below.
template <typename S>
using Plain = std::remove_const_t<S>;

// f(name, member) for each key of a section, in declaration order.
template <typename S, typename F>
void ForEachField(S& s, F&& f) {
    using T = Plain<S>;
    // Only the matching branch is instantiated for a given S, so the other branches may name
    // members that S does not have.
    if constexpr (std::is_same_v<T, LoggerConfig>) {
        f("Level", s.Level);
        f("AddCaller", s.AddCaller);
        f("OutputPaths", s.OutputPaths);
    } else if constexpr (std::is_same_v<T, StorageConfig>) {
        f("RootDir", s.RootDir);
        f("QuarantineIndexName", s.QuarantineIndexName);
        f("QuarantineConnSuffix", s.QuarantineConnSuffix);
        f("ActivityMonitorIndexName", s.ActivityMonitorIndexName);
        f("ActivityMonitorConnSuffix", s.ActivityMonitorConnSuffix);
        f("MaxConnections", s.MaxConnections);
        f("MaxIdleConnections", s.MaxIdleConnections);
    } else if constexpr (std::is_same_v<T, ServerConfig>) {
        f("APIVersion", s.APIVersion);
        f("Address", s.Address);
        f("SocketAddress", s.SocketAddress);
        f("RspamdToken", s.RspamdToken);
    } else if constexpr (std::is_same_v<T, CleanerConfig>) {
        f("RootDir", s.RootDir);
        f("Factor", s.Factor);
        f("Interval", s.Interval);
        f("AvgMailSizeBytes", s.AvgMailSizeBytes);
        f("TTLHours", s.TTLHours);
        f("BatchSize", s.BatchSize);
        f("OptimizeDBInterval", s.OptimizeDBInterval);
    } else if constexpr (std::is_same_v<T, StatConfig>) {
        f("PushInterval", s.PushInterval);
        f("StatServer", s.StatServer);
        f("Insecure", s.Insecure);
        f("RspamdCtlAddress", s.RspamdCtlAddress);
        f("RspamdSocketAddress", s.RspamdSocketAddress);
    } else if constexpr (std::is_same_v<T, EnvironmentConfig>) {
        f("LicenseFile", s.LicenseFile);
        f("ZEFAFile", s.ZEFAFile);
        f("ZEFATokenFile", s.ZEFATokenFile);
        f("IncomingConfigFile", s.IncomingConfigFile);
        f("CheckInterval", s.CheckInterval);
    } else if constexpr (std::is_same_v<T, SentryConfig>) {
        f("Enabled", s.Enabled);
        f("Dsn", s.Dsn);
        f("Debug", s.Debug);
        f("Environment", s.Environment);
    } else if constexpr (std::is_same_v<T, NotificationsConfig>) {
        f("Enabled", s.Enabled);
        f("SocketPath", s.SocketPath);
        f("ScriptPath", s.ScriptPath);
        f("Interval", s.Interval);
    } else if constexpr (std::is_same_v<T, OstrelConfig>) {
        f("Url", s.Url);
        f("Token", s.Token);
    } else if constexpr (std::is_same_v<T, ZavozediConfig>) {
        f("Plugins", s.Plugins);
    } else if constexpr (std::is_same_v<T, SenderObjectConfig>) {
        f("CacheEnabled", s.CacheEnabled);
    } else if constexpr (std::is_same_v<T, RuntimeConfig>) {
        f("UseHttpPprof", s.UseHttpPprof);
        f("UseRouterCache", s.UseRouterCache);
    } else {
        // The condition depends on T, so it is evaluated only when this branch is instantiated.
        // There sizeof(T) is not zero, so the build stops with this message.
        static_assert(!sizeof(T), "not a configuration section");
    }
}

}  // namespace sv::config
