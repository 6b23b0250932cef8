#!/usr/bin/env python3
"""Writes the message struct classes of the knpush module.

Each struct of the module is one class with a header and a source of its own;
all of them share the shape in KnPushStruct.h. The table below is the one
place where their fields are defined. The build runs this script (the push
kit's CMakeLists) and writes the classes into its own folder,
OUT/ZoPushSDK/protocol/, so that they are included as
"ZoPushSDK/protocol/NAME.h" like the hand-written parts beside this script;
nothing it writes is checked in.

    generate_structs.py --out DIR     writes the classes under DIR
    generate_structs.py --list        prints the files it writes, one a line
"""

import argparse
import os

# Field kinds: (C++ value type, wire type constant, zero value or None for an
# object field).
PRIMITIVES = {
    "bool": ("bool", "T_BOOL", "false"),
    "i32": ("std::int32_t", "T_I32", "0"),
    "i64": ("std::int64_t", "T_I64", "0"),
}
OBJECTS = {
    "string": ("std::optional<std::string>", "T_STRING"),
    "binary": ("std::optional<platform::Bytes>", "T_STRING"),
    "map": ("std::optional<KnPushStringMap>", "T_MAP"),
    "list": ("std::optional<KnPushStringList>", "T_LIST"),
}

HEAD = [
    (1, "debug", "string"),
    (2, "target", "Target"),
    (3, "id", "string"),
    (4, "appId", "string"),
]

# Fields whose values are secrets: their text form only tells whether they are
# there.
SECRETS = {"token", "regSecret"}

STRUCTS = [
    ("Target", "The addressing of a message: channel, user, server and resource.", [
        (1, "channelId", "i64"),
        (2, "userId", "string"),
        (3, "server", "string"),
        (4, "resource", "string"),
        (5, "isPreview", "bool"),
    ]),
    ("PushMetaInfo", "The display metadata of a delivered push. Its field `description` takes the\n"
     "// place of the text form: wherever the struct is printed, that field's value stands.", [
        (1, "id", "string"),
        (2, "messageTs", "i64"),
        (3, "topic", "string"),
        (4, "title", "string"),
        (5, "description", "string"),
        (6, "notifyType", "i32"),
        (7, "url", "string"),
        (8, "passThrough", "i32"),
        (9, "notifyId", "i32"),
        (10, "extra", "map"),
    ]),
    ("KnPushActionContainer", "The envelope of every message on the push channel: `action` names the\n"
     "// struct that `pushAction` holds, encoded on its own.", [
        (1, "action", "i32"),
        (2, "encryptAction", "bool"),
        (3, "isRequest", "bool"),
        (4, "pushAction", "binary"),
        (5, "appid", "string"),
        (6, "packageName", "string"),
        (7, "target", "Target"),
        (8, "metaInfo", "PushMetaInfo"),
    ]),
    ("PushMessage", "The body of a delivered push.", [
        (1, "to", "Target"),
        (2, "id", "string"),
        (3, "appId", "string"),
        (4, "payload", "string"),
        (5, "createAt", "i64"),
        (6, "ttl", "i64"),
        (7, "collapseKey", "string"),
        (8, "packageName", "string"),
    ]),
    ("KnPushActionSendMessage", "Action 5: a delivered push.", HEAD + [
        (5, "packageName", "string"),
        (6, "topic", "string"),
        (7, "aliasName", "string"),
        (8, "message", "PushMessage"),
        (9, "needAck", "bool"),
        (10, "params", "map"),
        (11, "category", "string"),
    ]),
    ("KnPushActionAckMessage", "Action 6: the acknowledgement of a delivered push.", HEAD + [
        (5, "messageTs", "i64"),
        (6, "topic", "string"),
        (7, "aliasName", "string"),
        (8, "request", "KnPushActionSendMessage"),
        (9, "packageName", "string"),
        (10, "category", "string"),
    ]),
    ("KnPushActionRegistration", "Action 1, request: registers the client on the push channel.", HEAD + [
        (5, "appVersion", "string"),
        (6, "packageName", "string"),
        (7, "token", "string"),
        (8, "deviceId", "string"),
        (9, "aliasName", "string"),
        (10, "sdkVersion", "string"),
    ]),
    ("KnPushActionRegistrationResult", "Action 1, reply: the registration id and secret.", HEAD + [
        (5, "request", "KnPushActionRegistration"),
        (6, "errorCode", "i64"),
        (7, "reason", "string"),
        (8, "regId", "string"),
        (9, "regSecret", "string"),
        (10, "packageName", "string"),
    ]),
    ("KnPushActionUnRegistration", "An unregistration request (only ever nested in its result).", HEAD + [
        (5, "regId", "string"),
        (6, "appVersion", "string"),
        (7, "packageName", "string"),
        (8, "token", "string"),
        (9, "deviceId", "string"),
        (10, "aliasName", "string"),
    ]),
    ("KnPushActionUnRegistrationResult", "Action 2: the result of an unregistration.", HEAD + [
        (5, "request", "KnPushActionUnRegistration"),
        (6, "errorCode", "i64"),
        (7, "reason", "string"),
        (8, "packageName", "string"),
    ]),
    ("KnPushActionSubscription", "Action 3, request: subscribes to a topic.", HEAD + [
        (5, "topic", "string"),
        (6, "packageName", "string"),
        (7, "category", "string"),
    ]),
    ("KnPushActionSubscriptionResult", "Action 3, reply.", HEAD + [
        (5, "request", "KnPushActionSubscription"),
        (6, "errorCode", "i64"),
        (7, "reason", "string"),
        (8, "topic", "string"),
        (9, "packageName", "string"),
        (10, "category", "string"),
    ]),
    ("KnPushActionUnSubscription", "Action 4, request: unsubscribes from a topic.", HEAD + [
        (5, "topic", "string"),
        (6, "packageName", "string"),
        (7, "category", "string"),
    ]),
    ("KnPushActionUnSubscriptionResult", "Action 4, reply.", HEAD + [
        (5, "request", "KnPushActionUnSubscription"),
        (6, "errorCode", "i64"),
        (7, "reason", "string"),
        (8, "topic", "string"),
        (9, "packageName", "string"),
        (10, "category", "string"),
    ]),
    ("KnPushActionCommand", "Action 10, request: a command with its arguments (no field 8).", HEAD + [
        (5, "cmdName", "string"),
        (6, "cmdArgs", "list"),
        (7, "packageName", "string"),
        (9, "category", "string"),
    ]),
    ("KnPushActionCommandResult", "Action 10, reply (no field 11).", HEAD + [
        (5, "cmdName", "string"),
        (6, "request", "KnPushActionCommand"),
        (7, "errorCode", "i64"),
        (8, "reason", "string"),
        (9, "packageName", "string"),
        (10, "cmdArgs", "list"),
        (12, "category", "string"),
    ]),
    ("KnPushActionNotification", "Action 9, both ways: a notice of some type.", HEAD + [
        (5, "type", "string"),
        (6, "requireAck", "bool"),
        (7, "payload", "string"),
        (8, "extra", "map"),
        (9, "packageName", "string"),
        (10, "category", "string"),
    ]),
    ("KnPushActionAckNotification", "The acknowledgement of a notice.", HEAD + [
        (5, "type", "string"),
        (6, "request", "KnPushActionNotification"),
        (7, "errorCode", "i64"),
        (8, "reason", "string"),
        (9, "extra", "map"),
        (10, "packageName", "string"),
        (11, "category", "string"),
    ]),
    ("KnPushActionSendFeedback", "A map of feedback values.", HEAD + [
        (5, "feedbacks", "map"),
        (6, "category", "string"),
    ]),
    ("KnPushActionSendFeedbackResult", "The answer to a feedback.", HEAD + [
        (5, "request", "KnPushActionSendFeedback"),
        (6, "errorCode", "i64"),
        (7, "reason", "string"),
        (8, "category", "string"),
    ]),
    ("KnPushActionPresence", "The presence of a client.", HEAD + [
        (5, "appVersion", "string"),
        (6, "sdkVersion", "string"),
        (7, "params", "map"),
        (8, "isOnline", "bool"),
        (9, "from", "string"),
    ]),
]

STRUCT_NAMES = {name for name, _, _ in STRUCTS}


def cap(name):
    return name[0].upper() + name[1:]


def value_type(kind):
    if kind in PRIMITIVES:
        return PRIMITIVES[kind][0]
    if kind in OBJECTS:
        return OBJECTS[kind][0]
    return "std::shared_ptr<%s>" % kind


def wire_type(kind):
    if kind in PRIMITIVES:
        return PRIMITIVES[kind][1]
    if kind in OBJECTS:
        return OBJECTS[kind][1]
    return "T_STRUCT"


def is_primitive(kind):
    return kind in PRIMITIVES


BANNER = ("// Generated by ZoPushSDK/protocol/generate_structs.py from its table of the\n"
          "// knpush module; edit the table there and run it again.\n")


def header(name, doc, fields):
    special = name == "PushMetaInfo"
    nested = sorted({k for _, _, k in fields if k in STRUCT_NAMES})
    out = ["#pragma once", "", BANNER]
    out.append("#include <cstdint>")
    out.append("#include <memory>")
    out.append("#include <optional>")
    out.append("#include <string>")
    out.append("")
    out.append('#include "ZoPushSDK/protocol/KnPushStruct.h"')
    for n in nested:
        out.append('#include "ZoPushSDK/protocol/%s.h"' % n)
    out.append("")
    out.append("// %s" % doc)
    out.append("class %s final : public KnPushStruct {" % name)
    out.append("public:")
    out.append('    static constexpr const char* kClassName = "%s";' % name)
    out.append("")
    out.append("    // Plain construction: every field unset, primitives 0, objects absent.")
    out.append("    %s() = default;" % name)
    out.append("    // Stores every argument and turns every flag on, also for an absent value.")
    params = (",\n" + " " * 8).join("%s %s" % (value_type(k), f) for _, f, k in fields)
    first = cap(fields[0][1])
    out.append("    static std::shared_ptr<%s> initWith%s(\n        %s);" % (name, first, params))
    out.append("    // Keyed archiving under the field names; a missing key leaves its field unset.")
    out.append("    static std::shared_ptr<%s> initWithCoder(const platform::Value& fields);" % name)
    out.append("    platform::Value encodeWithCoder() const override;")
    out.append("")
    out.append("    const char* structName() const override { return kClassName; }")
    if special:
        out.append("    // No text form of its own: the description field stands for it.")
    else:
        out.append("    std::string description() const { return text(); }")
    out.append("    std::string text() const override;")
    out.append("")
    for fid, f, k in fields:
        t = value_type(k)
        C = cap(f)
        if is_primitive(k):
            out.append("    %s %s() const { return %s_; }" % (t, f, f))
            out.append("    void set%s(%s value) {" % (C, t))
            out.append("        %s_ = value;" % f)
            out.append("        %s_isset_ = true;" % f)
            out.append("    }")
            out.append("    bool %sIsSet() const { return %s_isset_; }" % (f, f))
            out.append("    // The value stays (it still prints) but is no longer written.")
            out.append("    void unset%s() { %s_isset_ = false; }" % (C, f))
        else:
            out.append("    const %s& %s() const { return %s_; }" % (t, f, f))
            out.append("    void set%s(%s value) {" % (C, t))
            out.append("        %s_ = std::move(value);" % f)
            out.append("        %s_isset_ = true;" % f)
            out.append("    }")
            out.append("    bool %sIsSet() const { return %s_isset_; }" % (f, f))
            out.append("    void unset%s() {" % C)
            out.append("        %s_.reset();" % f)
            out.append("        %s_isset_ = false;" % f)
            out.append("    }")
    out.append("")
    out.append("protected:")
    out.append("    void writeFields(apache::thrift::protocol::TProtocol& out) const override;")
    out.append("    void writeFields(knpush_wire::Writer& out) const override;")
    out.append("    void readFields(apache::thrift::protocol::TProtocol& in) override;")
    out.append("    void readFields(knpush_wire::Reader& in) override;")
    out.append("")
    out.append("private:")
    out.append("    // The bodies of both writeFields and both readFields, for any protocol.")
    out.append("    template <class Protocol>")
    out.append("    void writeBody(Protocol& out) const;")
    out.append("    template <class Protocol>")
    out.append("    void readBody(Protocol& in);")
    out.append("")
    for fid, f, k in fields:
        if is_primitive(k):
            out.append("    %s %s_ = %s;" % (value_type(k), f, PRIMITIVES[k][2]))
        else:
            out.append("    %s %s_;" % (value_type(k), f))
    for fid, f, k in fields:
        out.append("    bool %s_isset_ = false;" % f)
    out.append("};")
    out.append("")
    return "\n".join(out)


def write_field(f, fid, k):
    if k == "bool":
        return ["    if (%s_isset_) knpush_wire::writeBool(out, \"%s\", %d, %s_);" % (f, f, fid, f)]
    if k == "i32":
        return ["    if (%s_isset_) knpush_wire::writeI32(out, \"%s\", %d, %s_);" % (f, f, fid, f)]
    if k == "i64":
        return ["    if (%s_isset_) knpush_wire::writeI64(out, \"%s\", %d, %s_);" % (f, f, fid, f)]
    helper = {"string": "writeString", "binary": "writeBinary", "map": "writeMap",
              "list": "writeList"}.get(k)
    if helper:
        return ["    if (%s_isset_ && %s_) knpush_wire::%s(out, \"%s\", %d, *%s_);"
                % (f, f, helper, f, fid, f)]
    return [
        "    if (%s_isset_ && %s_) {" % (f, f),
        "        out.writeFieldBegin(\"%s\", knpush_wire::T_STRUCT, %d);" % (f, fid),
        "        writeNested(*%s_, out);" % f,
        "        out.writeFieldEnd();",
        "    }",
    ]


def read_field(f, fid, k):
    C = cap(f)
    w = wire_type(k)
    lines = ["        case %d:" % fid,
             "            if (type != knpush_wire::%s) break;" % w]
    if k in PRIMITIVES or k in OBJECTS:
        helper = {"bool": "readBool", "i32": "readI32", "i64": "readI64", "string": "readString",
                  "binary": "readBinary", "map": "readMap", "list": "readList"}[k]
        lines.append("            set%s(knpush_wire::%s(in));" % (C, helper))
    else:
        lines += ["            {",
                  "                auto value = std::make_shared<%s>();" % k,
                  "                readNested(*value, in);",
                  "                set%s(std::move(value));" % C,
                  "            }"]
    lines.append("            known = true;")
    lines.append("            break;")
    return lines


def text_field(f, k):
    if k == "string":
        return ("quotedSecret(%s_)" if f in SECRETS else "quoted(%s_)") % f
    if k == "binary":
        return "quoted(%s_)" % f
    if k in STRUCT_NAMES:
        return "textOf(std::static_pointer_cast<KnPushStruct>(%s_))" % f
    return "textOf(%s_)" % f


def archive_decode(k):
    return {"bool": "unarchivedBool", "i32": "unarchivedI32", "i64": "unarchivedI64",
            "string": "unarchivedString", "binary": "unarchivedBytes", "map": "unarchivedMap",
            "list": "unarchivedList"}.get(k) or "unarchivedStruct<%s>" % k


def source(name, doc, fields):
    special = name == "PushMetaInfo"
    out = [BANNER]
    out.append('#include "ZoPushSDK/protocol/%s.h"' % name)
    out.append("")
    out.append('#include "ZoPushSDK/protocol/KnPushWire.h"')
    out.append("")
    out.append("namespace {")
    out.append("[[maybe_unused]] const bool registered = [] {")
    out.append("    platform::KeyedUnarchiver::registerClass(")
    out.append("        %s::kClassName," % name)
    out.append("        [](const platform::Value& fields) -> std::shared_ptr<platform::KeyedCoding> {")
    out.append("            return %s::initWithCoder(fields);" % name)
    out.append("        });")
    out.append("    return true;")
    out.append("}();")
    out.append("}  // namespace")
    out.append("")
    params = (",\n" + " " * 4).join("%s %s" % (value_type(k), f) for _, f, k in fields)
    out.append("std::shared_ptr<%s> %s::initWith%s(\n    %s) {" % (name, name, cap(fields[0][1]), params))
    out.append("    auto value = std::make_shared<%s>();" % name)
    for _, f, k in fields:
        if is_primitive(k):
            out.append("    value->set%s(%s);" % (cap(f), f))
        else:
            out.append("    value->set%s(std::move(%s));" % (cap(f), f))
    out.append("    return value;")
    out.append("}")
    out.append("")
    out.append("std::shared_ptr<%s> %s::initWithCoder(const platform::Value& fields) {" % (name, name))
    out.append("    if (!fields.isDictionary()) return nullptr;")
    out.append("    auto value = std::make_shared<%s>();" % name)
    for _, f, k in fields:
        out.append('    if (const auto* archived = fields.find("%s")) {' % f)
        out.append("        if (auto decoded = %s(*archived)) value->set%s(std::move(*decoded));"
                   % (archive_decode(k), cap(f)))
        out.append("    }")
    out.append("    return value;")
    out.append("}")
    out.append("")
    out.append("platform::Value %s::encodeWithCoder() const {" % name)
    out.append("    platform::Value fields = platform::Value::dictionary();")
    for _, f, k in fields:
        if is_primitive(k):
            conv = {"bool": "bool", "i32": "int", "i64": "long long"}[k]
            out.append('    if (%s_isset_) fields.set("%s", platform::Value(static_cast<%s>(%s_)));'
                       % (f, f, conv, f))
        elif k in STRUCT_NAMES:
            out.append('    if (%s_isset_) {' % f)
            out.append('        fields.set("%s", archived(std::static_pointer_cast<KnPushStruct>(%s_)));'
                       % (f, f))
            out.append('    }')
        else:
            out.append('    if (%s_isset_) fields.set("%s", archived(%s_));' % (f, f, f))
    out.append("    return fields;")
    out.append("}")
    out.append("")
    out.append("std::string %s::text() const {" % name)
    if special:
        out.append('    return description_ ? *description_ : "(null)";')
    else:
        out.append('    std::string out = "%s(";' % name)
        for i, (_, f, k) in enumerate(fields):
            sep = "" if i == 0 else ","
            out.append('    out += "%s%s:";' % (sep, f))
            out.append("    out += %s;" % text_field(f, k))
        out.append("    out += ')';")
        out.append("    return out;")
    out.append("}")
    out.append("")
    out.append("template <class Protocol>")
    out.append("void %s::writeBody(Protocol& out) const {" % name)
    out.append("    [[maybe_unused]] auto depth = knpush_wire::writeDepth(out);")
    out.append("    out.writeStructBegin(kClassName);")
    for fid, f, k in fields:
        out += write_field(f, fid, k)
    out.append("    out.writeFieldStop();")
    out.append("    out.writeStructEnd();")
    out.append("}")
    out.append("")
    out.append("template <class Protocol>")
    out.append("void %s::readBody(Protocol& in) {" % name)
    out.append("    apache::thrift::protocol::TInputRecursionTracker depth(in);")
    out.append("    std::string name;")
    out.append("    knpush_wire::TType type;")
    out.append("    std::int16_t id = 0;")
    out.append("    in.readStructBegin(name);")
    out.append("    for (;;) {")
    out.append("        in.readFieldBegin(name, type, id);")
    out.append("        if (type == knpush_wire::T_STOP) break;")
    out.append("        bool known = false;")
    out.append("        switch (id) {")
    for fid, f, k in fields:
        out += read_field(f, fid, k)
    out.append("        default:")
    out.append("            break;")
    out.append("        }")
    out.append("        // Unknown ids, ids left out and wrong wire types are skipped.")
    out.append("        if (!known) in.skip(type);")
    out.append("        in.readFieldEnd();")
    out.append("    }")
    out.append("    in.readStructEnd();")
    out.append("}")
    out.append("")
    out.append("void %s::writeFields(apache::thrift::protocol::TProtocol& out) const { writeBody(out); }" % name)
    out.append("void %s::writeFields(knpush_wire::Writer& out) const { writeBody(out); }" % name)
    out.append("void %s::readFields(apache::thrift::protocol::TProtocol& in) { readBody(in); }" % name)
    out.append("void %s::readFields(knpush_wire::Reader& in) { readBody(in); }" % name)
    out.append("")
    return "\n".join(out)


def outputs():
    """The files written, relative to the output folder."""
    files = []
    for name, _, _ in STRUCTS:
        files += ["ZoPushSDK/protocol/%s.h" % name, "ZoPushSDK/protocol/%s.cpp" % name]
    return files + ["ZoPushSDK/protocol/knpush.h"]


def write_if_changed(path, text):
    """Leaves a file whose text is unchanged alone, so nothing that includes it
    is rebuilt when only the script changed."""
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description="Writes the knpush message struct classes.")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--out", help="folder under which ZoPushSDK/protocol/ is written")
    group.add_argument("--list", action="store_true", help="print the files written, one a line")
    args = parser.parse_args()
    if args.list:
        print("\n".join(outputs()))
        return
    folder = os.path.join(args.out, "ZoPushSDK", "protocol")
    os.makedirs(folder, exist_ok=True)
    for name, doc, fields in STRUCTS:
        ids = [fid for fid, _, _ in fields]
        assert ids == sorted(ids) and len(set(ids)) == len(ids), name
        write_if_changed(os.path.join(folder, name + ".h"), header(name, doc, fields))
        write_if_changed(os.path.join(folder, name + ".cpp"), source(name, doc, fields))
    names = [name for name, _, _ in STRUCTS]
    lines = ["#pragma once", "", BANNER, "// Every message struct of the knpush module and its constants holder.", ""]
    lines += ['#include "ZoPushSDK/protocol/%s.h"' % n for n in names]
    lines += ['#include "ZoPushSDK/protocol/knpushConstants.h"', ""]
    write_if_changed(os.path.join(folder, "knpush.h"), "\n".join(lines))


if __name__ == "__main__":
    main()
