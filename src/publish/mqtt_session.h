// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One client of an MQTT broker through libmosquitto, as the station's publisher and the
// network's collector both hold it: MQTT 3.1.1, the target's credentials and TLS (its CA
// file, or the system's certificates), QoS 1 throughout. A connection that cannot be
// made, is refused or goes away is told in one line, once while its cause lasts. The
// session is used from one thread, which also runs its handlers, inside loop().

#include "core/told_once.h"
#include "publish/mqtt_target.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct mosquitto;
struct mosquitto_message;

namespace duskel {

// How long either side may stay silent before the other asks whether it is still there.
inline constexpr std::chrono::seconds kDefaultKeepAlive{30};

struct MqttWill {
    QByteArray topic;
    QByteArray payload; // retained, for a connection that breaks
};

struct MqttSessionSetup {
    MqttTarget target;
    QByteArray clientId;      // empty: the library makes one up
    bool keepSession = false; // the broker keeps subscriptions and queued messages (clean session off)
    std::optional<MqttWill> will;
    // In whole seconds, from libmosquitto's least (5 s) to MQTT's most.
    std::chrono::milliseconds keepAlive = kDefaultKeepAlive;
    std::string failureNote; // ends each line about a connection that fails
};

struct MqttHandlers {
    // The broker took the connection; back: after a failure that was told.
    std::function<void(bool back)> connected;
    std::function<void(std::string_view topic, const QByteArray &payload)> message;
    std::function<void(int mid)> published; // the broker acknowledged message mid
    // The broker answered subscription mid: granted, or refused (an ACL, say).
    std::function<void(int mid, bool granted)> subscribed = {};
};

class MqttSession {
public:
    // report gets whole lines, "MQTT: ...", for the caller to stamp.
    MqttSession(MqttSessionSetup setup, MqttHandlers handlers, std::function<void(const std::string &)> report);
    ~MqttSession();
    MqttSession(const MqttSession &) = delete;
    MqttSession &operator=(const MqttSession &) = delete;

    // A new client, connecting to the broker; false when it cannot (told).
    bool connect();
    // One round of the library's network loop, up to timeout; false when the connection
    // is gone (told, unless the broker refused it: that was told with its reason) and
    // the client closed.
    bool loop(std::chrono::milliseconds timeout);
    bool open() const { return client_ != nullptr; }
    bool connected() const { return connected_; }

    // QoS 1; false when the library cannot take it now.
    bool publish(const QByteArray &topic, const QByteArray &payload, bool retain, int *mid = nullptr);
    // QoS 1, all in one request; its number for the handler's answer, 0 when the
    // library cannot take it now.
    int subscribe(const QList<QByteArray> &topics);

    // What is on its way gets a moment to go out, then a clean disconnect, which keeps
    // the broker from sending the last will; the client is closed then.
    void goodbye();
    // The client closed at once, no goodbye said.
    void close();

private:
    static void onConnect(struct mosquitto *, void *self, int rc);
    static void onDisconnect(struct mosquitto *, void *self, int rc);
    static void onMessage(struct mosquitto *, void *self, const mosquitto_message *message);
    static void onPublish(struct mosquitto *, void *self, int mid);
    static void onSubscribe(struct mosquitto *, void *self, int mid, int count, const int *granted);
    std::string causeOf(int rc) const;
    void failed(const std::string &cause, const std::string &line);

    struct Destroy {
        void operator()(struct mosquitto *client) const;
    };

    MqttSessionSetup setup_;
    MqttHandlers handlers_;
    std::function<void(const std::string &)> report_;
    std::chrono::seconds keepAlive_;
    std::unique_ptr<struct mosquitto, Destroy> client_;
    bool connected_ = false;
    bool refused_ = false; // by the broker, for this client
    ToldOnce failure_;
};

} // namespace duskel
