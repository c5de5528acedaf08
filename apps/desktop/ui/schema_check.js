// Checks an input against the operation's input schema before the console sends it, so that
// a person learns which field is wrong: the core only answers that the input does not match.
// It reads the schema words the contract's schemas use (type, const, enum, properties,
// required, additionalProperties, items, minimum and maximum, minLength and maxLength, the
// integer widths of "format", oneOf, anyOf, $ref into $defs) and passes any other word by.
//   orvelSchemaCheck(schema, input)  // null, or { field: "changes[1].key", reason: "..." }
(function () {
  "use strict";

  const widths = {
    int32: [-2147483648, 2147483647], uint32: [0, 4294967295],
    uint16: [0, 65535], uint8: [0, 255],
  };

  function kind(value) {
    if (value === null) return "null";
    if (Array.isArray(value)) return "array";
    if (typeof value === "number") return Number.isInteger(value) ? "integer" : "number";
    return typeof value;
  }
  function isType(value, type) {
    const k = kind(value);
    return k === type || (type === "number" && k === "integer");
  }
  const show = (value) => JSON.stringify(value);
  const join = (path, key) => (path ? path + "." + key : key);

  function resolve(root, schema) {
    for (let hops = 0; schema && typeof schema === "object" && schema.$ref && hops < 64; ++hops) {
      const name = String(schema.$ref).replace(/^#\/\$defs\//, "");
      schema = root.$defs ? root.$defs[name] : undefined;
    }
    return schema === undefined ? true : schema;
  }

  // The properties an alternative pins with "const" (a union's tag) that the value matches.
  function claims(schema, value) {
    const props = schema && schema.properties;
    if (!props || kind(value) !== "object") return false;
    let pinned = 0;
    for (const [key, sub] of Object.entries(props)) {
      if (!sub || typeof sub !== "object" || !("const" in sub)) continue;
      if (value[key] !== sub.const) return false;
      pinned += 1;
    }
    return pinned > 0;
  }

  // The first finding of a list of alternatives that the value matches none of.
  function alternatives(root, list, value, path) {
    const resolved = list.map((s) => resolve(root, s));
    const claimed = resolved.filter((s) => claims(s, value));
    if (claimed.length) return check(root, claimed[0], value, path);
    const consts = resolved.filter((s) => s && typeof s === "object" && "const" in s);
    if (consts.length === resolved.length) {
      const values = consts.map((s) => show(s.const)).join(", ");
      return { field: path, reason: "must be one of " + values };
    }
    // A tagged union whose tag the value gets wrong: name the tag and its values.
    const pinned = ([, sub]) => sub && typeof sub === "object" && "const" in sub;
    const tags = resolved.map((s) => s && s.properties &&
                                     Object.entries(s.properties).find(pinned));
    if (kind(value) === "object" && tags.every(Boolean) && tags.every((t) => t[0] === tags[0][0])) {
      return { field: join(path, tags[0][0]),
               reason: "must be one of " + tags.map((t) => show(t[1].const)).join(", ") };
    }
    let deepest = null;
    for (const s of resolved) {
      const found = check(root, s, value, path);
      if (!found) return null;
      if (!deepest || found.field.length > deepest.field.length) deepest = found;
    }
    return deepest;
  }

  function check(root, schema, value, path) {
    schema = resolve(root, schema);
    if (schema === true) return null;
    if (schema === false) return { field: path, reason: "is not allowed" };
    if (schema.type !== undefined) {
      const types = Array.isArray(schema.type) ? schema.type : [schema.type];
      if (!types.some((t) => isType(value, t))) {
        return { field: path, reason: "should be " + types.join(" or ") + ", not " + kind(value) };
      }
    }
    if ("const" in schema && value !== schema.const) {
      return { field: path, reason: "must be " + show(schema.const) };
    }
    if (Array.isArray(schema.enum) && !schema.enum.includes(value)) {
      return { field: path, reason: "must be one of " + schema.enum.map(show).join(", ") };
    }
    if (typeof value === "number") {
      const width = widths[schema.format];
      const min = schema.minimum !== undefined ? schema.minimum : width && width[0];
      const max = schema.maximum !== undefined ? schema.maximum : width && width[1];
      if (min !== undefined && value < min) {
        return { field: path, reason: "must be at least " + min };
      }
      if (max !== undefined && value > max) {
        return { field: path, reason: "must be at most " + max };
      }
    }
    if (typeof value === "string") {
      const length = [...value].length;  // code points, as JSON Schema counts them
      if (schema.minLength !== undefined && length < schema.minLength) {
        return { field: path, reason: "must be at least " + schema.minLength + " characters" };
      }
      if (schema.maxLength !== undefined && length > schema.maxLength) {
        return { field: path, reason: "must be at most " + schema.maxLength + " characters" };
      }
    }
    if (Array.isArray(value)) {
      if (schema.minItems !== undefined && value.length < schema.minItems) {
        return { field: path, reason: "needs at least " + schema.minItems + " items" };
      }
      if (schema.maxItems !== undefined && value.length > schema.maxItems) {
        return { field: path, reason: "takes at most " + schema.maxItems + " items" };
      }
      if (schema.items !== undefined) {
        for (let i = 0; i < value.length; ++i) {
          const found = check(root, schema.items, value[i], path + "[" + i + "]");
          if (found) return found;
        }
      }
    }
    if (kind(value) === "object") {
      const props = schema.properties || {};
      for (const key of schema.required || []) {
        if (!(key in value)) return { field: join(path, key), reason: "is missing" };
      }
      for (const [key, v] of Object.entries(value)) {
        const field = join(path, key);
        if (Object.prototype.hasOwnProperty.call(props, key)) {
          const found = check(root, props[key], v, field);
          if (found) return found;
        } else if (schema.additionalProperties === false) {
          const known = Object.keys(props);
          return { field, reason: "is not a field of this input" +
                                  (known.length ? " (fields: " + known.join(", ") + ")" : "") };
        } else if (schema.additionalProperties !== undefined) {
          const found = check(root, schema.additionalProperties, v, field);
          if (found) return found;
        }
      }
    }
    if (Array.isArray(schema.anyOf)) {
      const found = alternatives(root, schema.anyOf, value, path);
      if (found) return found;
    }
    if (Array.isArray(schema.oneOf)) {
      const found = alternatives(root, schema.oneOf, value, path);
      if (found) return found;
    }
    return null;
  }

  globalThis.orvelSchemaCheck = function (schema, value) {
    if (!schema || typeof schema !== "object") return null;
    return check(schema, schema, value, "");
  };
})();
