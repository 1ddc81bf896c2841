// A property bag whose listeners run once per synchronous stretch of changes,
// in a microtask, with the set of keys that changed.

const INTERNAL = Symbol('reactive-state');

export class ReactiveState {
  constructor(initial = {}) {
    const internal = { values: { ...initial }, listeners: new Map(), pending: new Set(), scheduled: false };
    this[INTERNAL] = internal;
    const proxy = new Proxy(this, {
      get(target, prop, receiver) {
        if (typeof prop === 'symbol') return Reflect.get(target, prop, receiver);
        if (prop in ReactiveState.prototype) {
          const v = ReactiveState.prototype[prop];
          return typeof v === 'function' ? v.bind(receiver) : v;
        }
        return internal.values[prop];
      },
      set(_target, prop, value) {
        if (typeof prop === 'symbol') return true;
        if (Object.is(internal.values[prop], value)) return true;
        internal.values[prop] = value;
        internal.pending.add(prop);
        if (!internal.scheduled) {
          internal.scheduled = true;
          queueMicrotask(() => proxy._flush());
        }
        return true;
      },
      has(_target, prop) {
        return typeof prop === 'string' && prop in internal.values;
      },
      ownKeys() {
        return Reflect.ownKeys(internal.values);
      },
      getOwnPropertyDescriptor(_target, prop) {
        if (typeof prop !== 'string' || !(prop in internal.values)) return undefined;
        return { value: internal.values[prop], writable: true, enumerable: true, configurable: true };
      },
      deleteProperty(_target, prop) {
        delete internal.values[prop];
        return true;
      },
    });
    internal.proxy = proxy;
    return proxy;
  }

  _flush() {
    const internal = this[INTERNAL];
    internal.scheduled = false;
    const changed = new Set(internal.pending);
    internal.pending.clear();
    if (changed.size > 0) this._notify(changed);
  }

  _notify(changed) {
    const internal = this[INTERNAL];
    const run = (key) => {
      const list = internal.listeners.get(key);
      if (!list) return;
      for (let i = list.length - 1; i >= 0; i--) {
        const listener = list[i];
        if (listener.dead) {
          list.splice(i, 1);
          continue;
        }
        listener(changed, internal.proxy);
      }
    };
    for (const key of changed) run(key);
    run('*');
  }

  on(key, callback) {
    const listeners = this[INTERNAL].listeners;
    if (!listeners.has(key)) listeners.set(key, []);
    listeners.get(key).push(callback);
    return this;
  }

  off(key, callback) {
    const list = this[INTERNAL].listeners.get(key);
    if (list) {
      const i = list.indexOf(callback);
      if (i >= 0) list.splice(i, 1);
    }
    return this;
  }

  once(key, callback) {
    const wrapper = (changed, state) => {
      this.off(key, wrapper);
      callback(changed, state);
    };
    return this.on(key, wrapper);
  }

  toJSON() {
    return { ...this[INTERNAL].values };
  }

  reset(newValues = {}) {
    const internal = this[INTERNAL];
    const changed = new Set();
    for (const key of new Set([...Object.keys(internal.values), ...Object.keys(newValues)])) {
      const value = newValues[key];
      if (!Object.is(internal.values[key], value)) changed.add(key);
      internal.values[key] = value;
    }
    if (changed.size > 0) this._notify(changed);
    return this;
  }
}
