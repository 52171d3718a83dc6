'use strict';
'require view';
'require rpc';
'require poll';
'require ui';
'require dom';

var callRouterDevices = rpc.declare({ object: 'luci.ferrolane', method: 'router_devices' });
var callDevices = rpc.declare({ object: 'luci.ferrolane', method: 'devices' });
var callAgents = rpc.declare({ object: 'luci.ferrolane', method: 'agents' });
var callUnregister = rpc.declare({ object: 'luci.ferrolane', method: 'unregister', params: [ 'mac' ] });
var callProxy = rpc.declare({ object: 'luci.ferrolane', method: 'proxy', params: [ 'mac', 'agent_id' ] });

function failed(res) {
	if (res && typeof res === 'object' && !res.error) return null;
	return (res && res.error) ? res.error : _('no answer from the gateway');
}

function when(unix) {
	if (!unix) return '-';
	return new Date(unix * 1000).toLocaleString();
}

// The router's clients joined with the registered devices on the MAC; a
// registered device the router no longer sees is listed too.
function join(clients, devices) {
	var rows = [], byMac = {};
	(clients || []).forEach(function(c) {
		var r = { mac: c.mac, ip: c.ip, hostname: c.hostname, link: c.connection || c.interface, state: c.state };
		byMac[String(c.mac).toUpperCase()] = r;
		rows.push(r);
	});
	(devices || []).forEach(function(d) {
		var key = String(d.mac).toUpperCase(), r = byMac[key];
		if (!r) {
			r = { mac: d.mac, state: _('not seen') };
			byMac[key] = r;
			rows.push(r);
		}
		r.device = d;
	});
	return rows;
}

return view.extend({
	load: function() {
		return Promise.all([ callRouterDevices(), callDevices(), callAgents() ]);
	},

	notify: function(res, done) {
		var err = failed(res);
		ui.addNotification(null, E('p', {}, err ? err : done), err ? 'error' : 'info');
	},

	handleUnregister: function(mac) {
		return callUnregister(mac).then(L.bind(function(res) {
			this.notify(res, _('%s goes direct again.').format(mac));
			return this.refresh();
		}, this)).catch(function(e) { ui.addNotification(null, E('p', {}, e.message), 'error'); });
	},

	handleProxy: function(mac, select) {
		return callProxy(mac, select.value).then(L.bind(function(res) {
			this.notify(res, _('%s is proxied under %s.').format(mac, select.value));
			return this.refresh();
		}, this)).catch(function(e) { ui.addNotification(null, E('p', {}, e.message), 'error'); });
	},

	renderTable: function(data) {
		var err = failed(data[0]) || failed(data[1]);
		if (err) return E('div', { 'class': 'alert-message warning' }, _('The gateway is not answering: %s').format(err));
		var agents = failed(data[2]) ? [] : (data[2].result || []);
		var rows = join(data[0].result, data[1].result);
		var head = E('tr', { 'class': 'tr table-titles' }, [
			_('Host'), _('IP'), _('MAC'), _('Link'), _('Route'), _('Agent'), _('Exit'), _('Lease expires'), _('Last seen'), ''
		].map(function(t) { return E('th', { 'class': 'th' }, t); }));
		var body = rows.map(L.bind(function(r) {
			var d = r.device, action;
			if (d) {
				action = E('button', { 'class': 'btn cbi-button cbi-button-remove', 'data-action': 'unregister',
					'click': ui.createHandlerFn(this, 'handleUnregister', d.mac) }, _('Unregister'));
			} else {
				var select = E('select', { 'class': 'cbi-input-select' }, agents.map(function(a) {
					return E('option', { 'value': a.agent_id }, a.agent_name ? '%s (%s)'.format(a.agent_name, a.agent_id) : a.agent_id);
				}));
				action = E('span', {}, [ select, ' ', E('button', { 'class': 'btn cbi-button cbi-button-apply',
					'data-action': 'proxy', 'disabled': agents.length ? null : true,
					'click': ui.createHandlerFn(this, 'handleProxy', r.mac, select) }, _('Proxy this device')) ]);
			}
			var exit = '-';
			if (d && d.server_ip) {
				var loc = d.location ? [ d.location.province, d.location.city ].filter(Boolean).join(' ') : '';
				exit = loc ? '%s:%d, %s'.format(d.server_ip, d.port, loc) : '%s:%d'.format(d.server_ip, d.port);
			}
			return E('tr', { 'class': 'tr', 'data-mac': String(r.mac).toUpperCase() }, [
				r.hostname || '-', r.ip || '-', r.mac, r.link || '-',
				E('span', { 'class': d ? 'fl-proxied' : 'fl-direct' }, d ? _('proxied') : _('direct')),
				d ? d.agent_id : '-', exit, d ? when(d.expire_at) : '-', d ? when(d.last_seen_at) : (r.state || '-'), action
			].map(function(c) { return E('td', { 'class': 'td' }, c); }));
		}, this));
		return E('table', { 'class': 'table', 'id': 'fl-devices' }, [ head ].concat(body));
	},

	refresh: function() {
		return this.load().then(L.bind(function(data) { dom.content(this.box, this.renderTable(data)); }, this));
	},

	render: function(data) {
		this.box = E('div', {}, this.renderTable(data));
		poll.add(L.bind(this.refresh, this), 10);
		return E('div', {}, [
			E('h2', {}, _('Devices')),
			E('p', {}, _('The router\'s clients and the devices proxied through the gateway. An agent holds one device: proxying another under the same agent frees its first.')),
			this.box
		]);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
