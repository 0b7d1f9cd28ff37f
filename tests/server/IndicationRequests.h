/*
 * Builds the CIM-XML bodies that create filters, destinations and the subscriptions joining them,
 * all as plain strings. Each body grows from the inside out: properties go into a NewInstance
 * parameter, and InteropCall wraps that with the root/interop namespace. The objects are tied
 * together by name alone, so a subscription must be given the names its filter and destination
 * were created with, and be sent after them. Values go into the XML exactly as passed.
 */
#pragma once

#include <string>

#include "tests/server/CimRequests.h"

// The requests a subscription manager sends to root/interop.

inline const char kRootInterop[] =
    "<NAMESPACE NAME=\"root\"></NAMESPACE><NAMESPACE NAME=\"interop\"></NAMESPACE>";

inline std::string InteropCall(const std::string& method, const std::string& params) {
    return CimCall(method, params, kRootInterop);
}

// The value is not escaped, so a query that contains < or & has to be passed in escaped form;
// single quotes are fine as they are.
inline std::string Property(const std::string& name, const std::string& value) {
    return "<PROPERTY NAME=\"" + name + "\" TYPE=\"string\"><VALUE>" + value +
           "</VALUE></PROPERTY>";
}

// Takes finished property elements one after another, so plain, array and reference properties can
// be mixed.
inline std::string NewInstance(const std::string& className, const std::string& properties) {
    return "<IPARAMVALUE NAME=\"NewInstance\"><INSTANCE CLASSNAME=\"" + className + "\">" +
           properties + "</INSTANCE></IPARAMVALUE>";
}

// The filter itself lives in root/interop but always names root/cimv2 as the namespace its events
// come from.
inline std::string CreateFilter(const std::string& name, const std::string& query,
                                const std::string& language = "WQL") {
    return InteropCall("CreateInstance",
                       NewInstance("CIM_IndicationFilter",
                                   Property("Name", name) + Property("Query", query) +
                                       Property("QueryLanguage", language) +
                                       "<PROPERTY.ARRAY NAME=\"SourceNamespaces\" TYPE=\"string\">"
                                       "<VALUE.ARRAY><VALUE>root/cimv2</VALUE></VALUE.ARRAY>"
                                       "</PROPERTY.ARRAY>"));
}

inline std::string CreateDestination(const std::string& name, const std::string& url) {
    return InteropCall("CreateInstance",
                       NewInstance("CIM_ListenerDestinationCIMXML",
                                   Property("Name", name) + Property("Destination", url)));
}

// A reference as a client writes it: an instance path with the host.
inline std::string Reference(const std::string& className, const std::string& name) {
    // The key pair is the class name and the Name, so the result matches an object only if both
    // are the same as at its creation.
    return "<VALUE.REFERENCE><INSTANCEPATH><NAMESPACEPATH><HOST>localhost</HOST>"
           "<LOCALNAMESPACEPATH>" +
           std::string(kRootInterop) +
           "</LOCALNAMESPACEPATH></NAMESPACEPATH><INSTANCENAME CLASSNAME=\"" + className + "\">" +
           Key("CreationClassName", className) + Key("Name", name) +
           "</INSTANCENAME></INSTANCEPATH></VALUE.REFERENCE>";
}

// `handler` is the Name of a destination made by CreateDestination.
inline std::string SubscriptionRefs(const std::string& filter, const std::string& handler) {
    return "<PROPERTY.REFERENCE NAME=\"Filter\" REFERENCECLASS=\"CIM_IndicationFilter\">" +
           Reference("CIM_IndicationFilter", filter) +
           "</PROPERTY.REFERENCE><PROPERTY.REFERENCE NAME=\"Handler\" "
           "REFERENCECLASS=\"CIM_ListenerDestinationCIMXML\">" +
           Reference("CIM_ListenerDestinationCIMXML", handler) + "</PROPERTY.REFERENCE>";
}

inline std::string CreateSubscription(const std::string& filter, const std::string& handler) {
    return InteropCall("CreateInstance", NewInstance("CIM_IndicationSubscription",
                                                     SubscriptionRefs(filter, handler)));
}

// A subscription has no name of its own: its two references are its keys. They are built by the
// same Reference calls as in SubscriptionRefs, so the same two arguments name the subscription
// that CreateSubscription made.
inline std::string SubscriptionName(const std::string& filter, const std::string& handler) {
    return "<IPARAMVALUE NAME=\"InstanceName\"><INSTANCENAME "
           "CLASSNAME=\"CIM_IndicationSubscription\">"
           "<KEYBINDING NAME=\"Filter\">" +
           Reference("CIM_IndicationFilter", filter) +
           "</KEYBINDING><KEYBINDING NAME=\"Handler\">" +
           Reference("CIM_ListenerDestinationCIMXML", handler) +
           "</KEYBINDING></INSTANCENAME></IPARAMVALUE>";
}
