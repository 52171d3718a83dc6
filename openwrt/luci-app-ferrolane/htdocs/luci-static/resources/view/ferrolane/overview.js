'use strict';
'require view';
'require rpc';
'require poll';
'require ui';
'require dom';

var callStatus = rpc.declare({ object: 'luci.ferrolane', method: 'status' });
var callDiagnostics = rpc.declare({ object: 'luci.ferrolane', method: 'diagnostics' });
var callService = rpc.declare({ object: 'luci.ferrolane', method: 'service', params: [ 'action' ] });

function bytes(n) {
	if (typeof n !== 'number') return '-';
	var units = [ 'B', 'KiB', 'MiB', 'GiB' ], i = 0;
	while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
	return '%s %s'.format(n.toFixed(i ? 1 : 0), units[i]);
}

function row(label, value) {
	return E('tr', { 'class': 'tr' }, [ E('td', { 'class': 'td left', 'width': '33%' }, label), E('td', { 'class': 'td left' }, value) ]);
}

// An answer of the bridge is either the API's envelope or {error, status}.
function failed(res) {
	if (res && typeof res === 'object' && !res.error) return null;
	return (res && res.error) ? res.error : _('no answer from the gateway');
}

return view.extend({
	load: function() {
		return Promise.all([ callStatus(), callDiagnostics() ]);
	},

	renderStatus: function(res) {
		var err = failed(res);
		if (err) {
			return E('div', { 'class': 'alert-message warning', 'id': 'fl-status-error' },
				_('The gateway is not answering: %s').format(err));
		}
		var s = res.result || {};
		return E('table', { 'class': 'table', 'id': 'fl-status' }, [
			row(_('Gateway'), s.router_name),
			row(_('Version'), s.version),
			row(_('Uptime'), s.uptime),
			row(_('Router address'), '%s (%s)'.format(s.router_ip || '-', s.router_mac || '-')),
			row(_('Daemon memory'), bytes(s.mem_sys_bytes)),
			row(_('Router memory free'), '%s / %s'.format(bytes(s.sys_mem_free_bytes), bytes(s.sys_mem_total_bytes))),
			row(_('Load'), s.sys_load_avg),
			row(_('Active devices'), E('span', { 'id': 'fl-active' }, String(s.active_device_count)))
		]);
	},

	renderHealth: function(res) {
		var err = failed(res);
		if (err) return E('div', { 'class': 'alert-message warning' }, _('Diagnostics unavailable: %s').format(err));
		var d = res.result || {};
		var warnings = (d.warnings || []).map(function(w) { return E('li', {}, w); });
		return E('div', { 'id': 'fl-health' }, [
			E('table', { 'class': 'table' }, [
				row(_('Health'), E('strong', { 'class': 'fl-health-' + d.health }, d.health)),
				row(_('Upstream'), '%s: %s'.format(d.upstream_interface, d.upstream_status)),
				row(_('Relays alive / dead'), '%d / %d'.format(d.redsocks_alive, d.redsocks_dead)),
				row(_('Connections to proxies (stale)'), '%d (%d)'.format(d.tcp_total, d.tcp_stale))
			]),
			warnings.length ? E('ul', { 'class': 'alert-message warning' }, warnings) : ''
		]);
	},

	handleService: function(action) {
		return callService(action).then(L.bind(function(res) {
			var err = failed(res);
			if (err) ui.addNotification(null, E('p', {}, _('Service %s failed: %s').format(action, err)), 'error');
			else ui.addNotification(null, E('p', {}, _('Service %s done.').format(action)), 'info');
			return this.refreshStatus();
		}, this)).catch(function(e) {
			ui.addNotification(null, E('p', {}, e.message), 'error');
		});
	},

	refreshStatus: function() {
		return callStatus().then(L.bind(function(res) { dom.content(this.statusBox, this.renderStatus(res)); }, this));
	},

	refreshHealth: function() {
		return callDiagnostics().then(L.bind(function(res) { dom.content(this.healthBox, this.renderHealth(res)); }, this));
	},

	render: function(data) {
		this.statusBox = E('div', {}, this.renderStatus(data[0]));
		this.healthBox = E('div', {}, this.renderHealth(data[1]));
		// Status is cheap; diagnostics runs router checks, so it is gentler.
		poll.add(L.bind(this.refreshStatus, this), 5);
		poll.add(L.bind(this.refreshHealth, this), 15);
		return E('div', {}, [
			E('h2', {}, _('Ferrolane')),
			E('h3', {}, _('Gateway')),
			this.statusBox,
			E('h3', {}, _('Health')),
			this.healthBox,
			E('h3', {}, _('Service')),
			E('div', {}, [ 'start', 'stop', 'restart' ].map(L.bind(function(a) {
				return E('button', { 'class': 'btn cbi-button', 'id': 'fl-service-' + a,
					'click': ui.createHandlerFn(this, 'handleService', a) }, {
					start: _('Start'), stop: _('Stop'), restart: _('Restart') }[a]);
			}, this)))
		]);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
