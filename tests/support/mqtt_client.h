// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A libmosquitto client of the test's own on a test's broker: what arrives on the topics
// it follows, the broker's confirmation of its subscriptions, QoS 1 publishing with the
// broker's acknowledgements, and a marker sent through the broker to itself, which
// arrives after everything the broker took for its topics before it. A test waits for
// these, never for a time in their place.

#include <QByteArray>
#include <QList>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace duskel::test {

class MqttClient {
public:
    // Subscribes to topics with QoS 1, again at each reconnect. With an id the broker
    // keeps the session, so that what comes while the client is away (a broker
    // restarted) is delivered when it is back; without one the session is clean.
    MqttClient(quint16 port, const QList<QByteArray> &topics, const char *id = nullptr);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Waits until the broker has confirmed times subscriptions of every topic (one a
    // connection): from the first on, nothing published to them is missed.
    bool subscribed(int times = 1);

    // QoS 1; allAcknowledged() waits for the broker's acknowledgement of each so far.
    void publish(const QByteArray &topic, const QByteArray &payload, bool retain = false);
    bool allAcknowledged();

    // Publishes a marker to topic (one this client follows) and waits until it comes
    // back: whatever the broker had taken for the client before it has arrived then.
    bool caughtUp(const QByteArray &topic);

    struct Message {
        QByteArray topic, payload;
        bool retained;
    };
    // In the order they came, markers left out.
    std::vector<Message> messages(const QByteArray &topic) const;

private:
    static void onConnect(struct mosquitto *client, void *self, int rc);
    static void onSubscribe(struct mosquitto *, void *self, int mid, int count, const int *granted);
    static void onPublish(struct mosquitto *, void *self, int mid);
    static void onMessage(struct mosquitto *, void *self, const mosquitto_message *message);

    std::vector<std::string> topics_; // deep copies: read on the client's thread
    struct mosquitto *client_ = nullptr;
    std::atomic<int> subscriptions_{0}; // confirmed, of all topics at once
    int sent_ = 0;
    std::atomic<int> acknowledged_{0};
    int markersSent_ = 0;
    std::atomic<int> markerSeen_{0};
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

} // namespace duskel::test
