// The bridge between the page and the shell, injected at document start into the main frame
// of every window. The shell prefixes it with the window's request token (__orvelToken);
// frames of other pages and message bodies never see it.
//
// A child frame of the app's own origin could reach this frame's objects (parent.orvel), so
// no call goes out while the page holds one that can run script: only frames of another
// origin (a sandbox without allow-same-origin) or without script (a sandbox without
// allow-scripts, as set when the frame was added and never changed since) may stay. The
// functions the token passes through are taken before any page script runs.
(function (token) {
  "use strict";
  if (window.top !== window) return;
  const base = "orvel-ipc://ipc/";
  // Builtins are taken now: a frame's script could replace them later.
  const apply = Reflect.apply;
  const call = (f, self, ...args) => apply(f, self, args);
  const getter = (owner, name) => Object.getOwnPropertyDescriptor(owner, name).get;
  const own = (name) => Object.getOwnPropertyDescriptor(window, name) ||
    Object.getOwnPropertyDescriptor(Window.prototype, name);
  const fetchCall = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const responseOk = getter(Response.prototype, "ok");
  const responseJson = Response.prototype.json;
  const getAttribute = Element.prototype.getAttribute;
  const hasAttribute = Element.prototype.hasAttribute;
  const querySelectorAll = Element.prototype.querySelectorAll;
  const nodeType = getter(Node.prototype, "nodeType");
  const nodeName = getter(Node.prototype, "nodeName");
  const listLength = getter(NodeList.prototype, "length");
  const listItem = NodeList.prototype.item;
  const recordType = getter(MutationRecord.prototype, "type");
  const recordTarget = getter(MutationRecord.prototype, "target");
  const recordAdded = getter(MutationRecord.prototype, "addedNodes");
  const takeRecords = MutationObserver.prototype.takeRecords;
  const lower = String.prototype.toLowerCase;
  const exec = RegExp.prototype.exec;
  const weakHas = WeakSet.prototype.has;
  const weakAdd = WeakSet.prototype.add;
  const frameElementOf = own("frameElement").get;
  const framesLength = own("length").get;
  const framed = /^(iframe|frame|object|embed)$/;
  const allowsScripts = /(^|[\t\n\f\r ])allow-scripts($|[\t\n\f\r ])/;

  // Frames that could run script when added, or whose sandbox changed since (a change
  // applies only to the frame's next page, so the one shown may run script).
  const tainted = new WeakSet();
  const scriptless = (element) =>
    call(hasAttribute, element, "sandbox") &&
    call(exec, allowsScripts, call(lower, call(getAttribute, element, "sandbox"))) === null;
  const isFrame = (node) => call(exec, framed, call(lower, call(nodeName, node))) !== null;
  const noteAdded = (element) => {
    if (isFrame(element) && !scriptless(element)) call(weakAdd, tainted, element);
  };
  const note = (records) => {
    for (let i = 0; i < records.length; i++) {
      const record = records[i];
      if (call(recordType, record) === "attributes") {
        call(weakAdd, tainted, call(recordTarget, record));
      }
      const added = call(recordAdded, record);
      for (let j = 0; j < call(listLength, added); j++) {
        const node = call(listItem, added, j);
        if (call(nodeType, node) !== 1) continue;
        noteAdded(node);
        const inside = call(querySelectorAll, node, "iframe,frame,object,embed");
        for (let k = 0; k < call(listLength, inside); k++) noteAdded(call(listItem, inside, k));
      }
    }
  };
  const watcher = new MutationObserver(note);
  watcher.observe(document, { subtree: true, childList: true, attributes: true,
                              attributeFilter: ["sandbox"] });
  // Whether a child frame of this origin that can run script is there now.
  const reachable = () => {
    note(call(takeRecords, watcher));
    const count = call(framesLength, window);
    for (let i = 0; i < count; i++) {
      const child = window[i];
      try {
        void child.document;
      } catch (e) {
        continue;  // another origin: it cannot reach this frame
      }
      let element = null;
      try {
        element = call(frameElementOf, child);
      } catch (e) {
        return true;
      }
      if (element === null || call(weakHas, tainted, element) || !scriptless(element)) return true;
    }
    return false;
  };
  const refused = (why) => ({ code: "PERMISSION_DENIED", message: why, details: null,
                              retryable: false });
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;

  async function send(command, text) {
    if (reachable()) throw refused("bridge closed while the page holds a same-origin frame");
    const answer = await fetchCall(base + command + "?t=" + token, {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: text,
    });
    if (!call(responseOk, answer)) throw refused("bridge refused " + answer.status);
    const reply = await call(responseJson, answer);
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  const orvel = {
    op(id, input, idempotencyKey) {
      const args = { id: id, input: input === undefined ? null : input };
      if (idempotencyKey !== undefined) args.idempotencyKey = idempotencyKey;
      return send("op", stringify(args));
    },
    // Frames go to onFrame in order; the outcome arrives after the last of them.
    opStream(id, input, streamId, onFrame, fromSeq) {
      const channel = nextChannel++;
      const args = { id: id, input: input === undefined ? null : input, streamId: streamId,
                     channel: channel };
      if (fromSeq !== undefined && fromSeq !== null) args.fromSeq = fromSeq;
      return new Promise((resolve, reject) => {
        channels.set(channel, { frame: onFrame, resolve: resolve, reject: reject });
        send("op_stream", stringify(args)).catch((error) => {
          if (channels.delete(channel)) reject(error);
        });
      });
    },
    opCancel(streamId) {
      return send("op_cancel", stringify({ streamId: streamId }));
    },
    // A command with a body of the caller's own text, as it goes on the wire.
    raw(command, text) {
      return send(command, text);
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
  };

  const native = {
    frame(channel, envelope) {
      const open = channels.get(channel);
      if (open && open.frame) open.frame(envelope);
    },
    settle(channel, reply) {
      const open = channels.get(channel);
      if (!open) return;
      channels.delete(channel);
      if (reply.ok) open.resolve(reply.value); else open.reject(reply.error);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try { handler(payload); } catch (e) { console.error(e); }
      }
    },
  };

  Object.defineProperty(window, "orvel", { value: Object.freeze(orvel) });
  Object.defineProperty(window, "__orvelNative", { value: Object.freeze(native) });
})
