// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtt_client.h"

#include "test_support.h"

#include <QTest>

#include <mosquitto.h>

#include <algorithm>

namespace duskel::test {
namespace {

// Payloads with this prefix are caughtUp's markers; the number after it is the marker's count.
const QByteArray kMarker = "duskel-test-marker ";

} // namespace

MqttClient::MqttClient(quint16 port, const QList<QByteArray> &topics, const char *id)
{
    for (const QByteArray &topic : topics)
        topics_.push_back(topic.toStdString());
    mosquitto_lib_init();
    // Without an id a clean session is asked for; this is passed as the user data that each
    // callback gets as self.
    client_ = mosquitto_new(id, id == nullptr, this);
    mosquitto_connect_callback_set(client_, &MqttClient::onConnect);
    mosquitto_subscribe_callback_set(client_, &MqttClient::onSubscribe);
    mosquitto_publish_callback_set(client_, &MqttClient::onPublish);
    mosquitto_message_callback_set(client_, &MqttClient::onMessage);
    // Reconnects are tried every second, with no growing delay.
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_connect(client_, "127.0.0.1", port, 10);
    // The callbacks run on the library's own network thread from here on, hence the atomic
    // counters and the mutex around messages_.
    mosquitto_loop_start(client_);
}

MqttClient::~MqttClient()
{
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
}

void MqttClient::onConnect(struct mosquitto *client, void *self, int rc)
{
    auto *me = static_cast<MqttClient *>(self);
    // This runs at each connect, so a reconnect subscribes again and raises subscriptions_ once
    // more when confirmed.
    if (rc != 0 || me->topics_.empty())
        return;
    // The library wants mutable char pointers; these point into topics_, which lives as long as
    // the client.
    std::vector<char *> topics;
    for (std::string &topic : me->topics_)
        topics.push_back(topic.data());
    mosquitto_subscribe_multiple(client, nullptr, int(topics.size()), topics.data(), 1, 0, nullptr);
}

void MqttClient::onSubscribe(struct mosquitto *, void *self, int, int count, const int *granted)
{
    // A refused topic is reported with a granted value above 2, so a confirmation with any refusal
    // is not counted.
    if (std::all_of(granted, granted + count, [](int qos) { return qos <= 2; }))
        ++static_cast<MqttClient *>(self)->subscriptions_;
}

void MqttClient::onPublish(struct mosquitto *, void *self, int)
{
    // Markers are counted here too, since caughtUp sends them through publish, which also raises
    // sent_.
    ++static_cast<MqttClient *>(self)->acknowledged_;
}

void MqttClient::onMessage(struct mosquitto *, void *self, const mosquitto_message *message)
{
    auto *me = static_cast<MqttClient *>(self);
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    // Markers are not stored; the highest number seen is kept, so a late older marker cannot lower
    // it.
    if (payload.startsWith(kMarker)) {
        me->markerSeen_ = std::max(me->markerSeen_.load(), payload.mid(kMarker.size()).toInt());
        return;
    }
    // The same mutex guards messages(), which reads on the test's thread.
    const std::lock_guard lock(me->mutex_);
    me->messages_.push_back({QByteArray(message->topic), payload, message->retain});
}

bool MqttClient::subscribed(int times)
{
    // qWaitFor keeps the test's event loop running while it polls.
    return QTest::qWaitFor([&] { return subscriptions_.load() >= times; }, limitMs(10000));
}

void MqttClient::publish(const QByteArray &topic, const QByteArray &payload, bool retain)
{
    // sent_ is counted before the call and read only on the caller's thread, in allAcknowledged.
    ++sent_;
    mosquitto_publish(client_, nullptr, topic.constData(), int(payload.size()), payload.constData(), 1, retain);
}

bool MqttClient::allAcknowledged()
{
    return QTest::qWaitFor([this] { return acknowledged_.load() >= sent_; }, limitMs(10000));
}

bool MqttClient::caughtUp(const QByteArray &topic)
{
    // Each call uses a new number, so an earlier marker coming back cannot end this wait.
    const int marker = ++markersSent_;
    publish(topic, kMarker + QByteArray::number(marker));
    return QTest::qWaitFor([&] { return markerSeen_.load() >= marker; }, limitMs(10000));
}

std::vector<MqttClient::Message> MqttClient::messages(const QByteArray &topic) const
{
    const std::lock_guard lock(mutex_);
    // Only messages on topic are copied, in the order they arrived.
    std::vector<Message> on;
    for (const Message &m : messages_)
        if (m.topic == topic)
            on.push_back(m);
    return on;
}

} // namespace duskel::test
