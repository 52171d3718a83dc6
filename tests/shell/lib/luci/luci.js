// A stand-in for the part of LuCI's client runtime that the Ferrolane views
// use, written against LuCI's documented API: 'require view', 'rpc' (declare,
// with calls of one tick batched into one JSON-RPC request), 'poll', 'ui',
// 'dom', and the globals E, _ and L. Anything else a view requires is an
// error. Test hooks live under L.test.
(function () {
  'use strict';

  var env = window.LUCI_ENV || {};
  var errors = [];
  window.addEventListener('error', function (ev) { errors.push(String(ev.message)); });
  window.addEventListener('unhandledrejection', function (ev) {
    errors.push('unhandled rejection: ' + (ev.reason && ev.reason.message || ev.reason));
  });

  String.prototype.format = function () {
    var args = arguments, i = 0;
    return this.replace(/%([sd%])/g, function (m, c) {
      if (c === '%') return '%';
      var v = args[i++];
      return c === 'd' ? String(parseInt(v, 10)) : String(v);
    });
  };

  function isNode(v) { return v instanceof Node; }

  function append(node, children) {
    if (children === null || children === undefined) return;
    if (Array.isArray(children)) { children.forEach(function (c) { append(node, c); }); return; }
    node.appendChild(isNode(children) ? children : document.createTextNode(String(children)));
  }

  function create(tag, attrs, children) {
    if (Array.isArray(attrs) || isNode(attrs) || typeof attrs !== 'object' || attrs === null) {
      children = attrs;
      attrs = {};
    }
    var node = document.createElement(tag);
    Object.keys(attrs).forEach(function (k) {
      var v = attrs[k];
      if (v === null || v === undefined || v === false) return;
      if (typeof v === 'function') node.addEventListener(k, v);
      else if (k === 'value' && 'value' in node) node.value = v;
      else node.setAttribute(k, v === true ? '' : String(v));
    });
    append(node, children);
    return node;
  }

  var dom = {
    create: create,
    content: function (node, children) {
      while (node.firstChild) node.removeChild(node.firstChild);
      append(node, children);
      return node;
    },
    append: function (node, children) { append(node, children); return node; },
  };

  // rpc: calls declared with rpc.declare; every call made in the same tick
  // goes out as one batch.
  var queue = [], nextId = 1, flushScheduled = false;
  function statusText(code) {
    return ['Success', 'Invalid command', 'Invalid argument', 'Method not found', 'Resource not found',
            'No data received', 'Permission denied', 'Request timeout', 'Not supported',
            'Unspecified error', 'Connection lost'][code] || 'Unknown error code';
  }
  function settle(req, msg) {
    try {
      if (!msg) throw new Error('RPC call to ' + req.object + '/' + req.method + ' failed: no reply');
      if (msg.error) {
        throw new Error('RPC call to ' + req.object + '/' + req.method + ' failed with error ' +
                        msg.error.code + ': ' + msg.error.message);
      }
      var ret;
      if (Array.isArray(msg.result) && msg.result[0] !== 0) {
        if (req.decl.reject) {
          throw new Error('RPC call to ' + req.object + '/' + req.method + ' failed with ubus code ' +
                          msg.result[0] + ': ' + statusText(msg.result[0]));
        }
        ret = msg.result[0];
      } else {
        ret = Array.isArray(msg.result) ? msg.result[1] : msg.result;
      }
      if (req.decl.expect) {
        for (var key in req.decl.expect) {
          if (ret !== null && ret !== undefined && key !== '') ret = ret[key];
          var want = req.decl.expect[key];
          if (ret === null || ret === undefined ||
              Object.prototype.toString.call(ret) !== Object.prototype.toString.call(want)) ret = want;
          break;
        }
      }
      if (typeof req.decl.filter === 'function') ret = req.decl.filter(ret, req.args);
      req.resolve(ret);
    } catch (e) {
      req.reject(e);
    }
  }
  function flush() {
    flushScheduled = false;
    var batch = queue;
    queue = [];
    var body = batch.map(function (r) {
      return { jsonrpc: '2.0', id: r.id, method: 'call', params: [env.sessionid, r.object, r.method, r.args] };
    });
    fetch(env.ubuspath, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                          body: JSON.stringify(body) })
      .then(function (res) {
        if (!res.ok) throw new Error('RPC call failed with HTTP error ' + res.status);
        return res.json();
      })
      .then(function (replies) {
        var byId = {};
        (Array.isArray(replies) ? replies : [replies]).forEach(function (m) { byId[m.id] = m; });
        batch.forEach(function (r) { settle(r, byId[r.id]); });
      })
      .catch(function (e) { batch.forEach(function (r) { r.reject(e); }); });
  }
  var rpc = {
    declare: function (decl) {
      return function () {
        var args = {}, params = decl.params || [];
        for (var i = 0; i < params.length && i < arguments.length; i++) {
          if (arguments[i] !== undefined && arguments[i] !== null) args[params[i]] = arguments[i];
        }
        return new Promise(function (resolve, reject) {
          queue.push({ id: nextId++, object: decl.object, method: decl.method, args: args, decl: decl,
                       resolve: resolve, reject: reject });
          if (!flushScheduled) { flushScheduled = true; Promise.resolve().then(flush); }
        });
      };
    },
  };

  // poll: functions run every `interval` seconds. The test clock runs them
  // on demand; their intervals are recorded as declared.
  var polls = [];
  var poll = {
    add: function (fn, interval) {
      if (typeof interval !== 'number' || interval <= 0) interval = 5;
      var entry = { fn: fn, interval: interval };
      polls.push(entry);
      if (!env.manualClock) entry.timer = setInterval(fn, interval * 1000);
      return true;
    },
    remove: function (fn) {
      polls = polls.filter(function (p) { if (p.fn === fn) clearInterval(p.timer); return p.fn !== fn; });
    },
    active: function () { return polls.length > 0; },
  };

  var ui = {
    addNotification: function (title, children, cls) {
      var box = document.getElementById('notifications');
      var n = create('div', { 'class': 'alert-message ' + (cls || '') },
                     [title ? create('h4', {}, title) : null, children,
                      create('button', { 'class': 'btn', click: function () { n.remove(); } }, _('Dismiss'))]);
      box.appendChild(n);
      return n;
    },
    showModal: function (title, children) {
      var m = document.getElementById('modal');
      dom.content(m, [create('div', { 'class': 'modal' }, [title ? create('h4', {}, title) : null, children])]);
      m.style.display = 'block';
      return m.firstChild;
    },
    hideModal: function () {
      var m = document.getElementById('modal');
      dom.content(m, []);
      m.style.display = 'none';
    },
    // A handler that disables its button until the promise it returns ends.
    createHandlerFn: function (ctx, fn) {
      var bound = Array.prototype.slice.call(arguments, 2);
      if (typeof fn === 'string') fn = ctx[fn];
      return function (ev) {
        var btn = ev && ev.currentTarget;
        if (btn) btn.disabled = true;
        return Promise.resolve(fn.apply(ctx, bound.concat([ev]))).finally(function () {
          if (btn) btn.disabled = false;
        });
      };
    },
  };

  var view = {
    extend: function (proto) {
      function View() {}
      View.prototype = Object.assign({
        load: function () { return Promise.resolve(); },
        render: function () { return create('div'); },
        handleSave: function () {},
        handleSaveApply: function () {},
        handleReset: function () {},
      }, proto);
      return View;
    },
  };

  var modules = { view: view, rpc: rpc, poll: poll, ui: ui, dom: dom };
  var L = {
    env: env,
    bind: function (fn, self) {
      var bound = Array.prototype.slice.call(arguments, 2);
      return function () { return fn.apply(self, bound.concat(Array.prototype.slice.call(arguments))); };
    },
    test: {
      errors: errors,
      polls: function () { return polls.map(function (p) { return p.interval; }); },
      // Runs every poll function once, as a tick of the clock would.
      tick: function () { return Promise.all(polls.map(function (p) { return p.fn(); })); },
      rendered: false,
    },
  };
  function _(s) { return s; }
  window.E = function () { return create.apply(null, arguments); };
  window._ = _;
  window.N_ = function (n, s, p) { return s; };
  window.L = L;

  // Loads the view: its 'require' lines must name modules of this runtime.
  function loadView(path) {
    return fetch(env.resource + '/view/' + path + '.js')
      .then(function (res) {
        if (!res.ok) throw new Error('cannot load view ' + path + ': HTTP ' + res.status);
        return res.text();
      })
      .then(function (src) {
        var names = [], re = /^\s*'require ([^']+)';/gm, m;
        while ((m = re.exec(src)) !== null) {
          if (!(m[1] in modules)) throw new Error('view ' + path + ' requires unknown module ' + m[1]);
          names.push(m[1]);
        }
        var factory = new Function(names.join(','), src + '\n//# sourceURL=' + path + '.js');
        var View = factory.apply(null, names.map(function (n) { return modules[n]; }));
        var v = new View();
        return Promise.resolve(v.load()).then(function (data) { return v.render(data); }).then(function (node) {
          var footer = [];
          [['handleSaveApply', _('Save & Apply')], ['handleSave', _('Save')], ['handleReset', _('Reset')]]
            .forEach(function (b) {
              if (typeof v[b[0]] === 'function') {
                footer.push(create('button', { 'class': 'btn', click: ui.createHandlerFn(v, b[0]) }, b[1]));
              }
            });
          dom.content(document.getElementById('view'),
                      [node, footer.length ? create('div', { 'class': 'page-actions' }, footer) : null]);
          L.test.rendered = true;
        });
      })
      .catch(function (e) {
        errors.push(String(e && e.message || e));
        dom.content(document.getElementById('view'), create('p', { 'class': 'alert-message error' }, String(e)));
        L.test.rendered = true;
      });
  }

  document.addEventListener('DOMContentLoaded', function () { loadView(env.viewpath); });
})();
