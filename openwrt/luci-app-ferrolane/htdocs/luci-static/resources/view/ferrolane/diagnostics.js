'use strict';
'require view';
'require rpc';
'require poll';
'require ui';
'require dom';

var callDiagnostics = rpc.declare({ object: 'luci.ferrolane', method: 'diagnostics' });

function failed(res) {
	if (res && typeof res === 'object' && !res.error) return null;
	return (res && res.error) ? res.error : _('no answer from the gateway');
}

return view.extend({
	load: function() {
		return callDiagnostics();
	},

	renderReport: function(res) {
		var err = failed(res);
		if (err) return E('div', { 'class': 'alert-message warning' }, _('The gateway is not answering: %s').format(err));
		var d = res.result || {};
		var head = E('tr', { 'class': 'tr table-titles' }, [ _('MAC'), _('Agent'), _('Relay'), _('Proxy'), _('Endpoint'),
			_('Connections'), _('Stale'), _('Last seen') ].map(function(t) { return E('th', { 'class': 'th' }, t); }));
		var items = (d.items || []).map(function(i) {
			return E('tr', { 'class': 'tr', 'data-mac': i.mac }, [
				i.mac, i.agent_id,
				i.redsocks_alive ? _('alive') : _('dead: %s').format(i.redsocks_error || '-'),
				i.proxy_status, i.endpoint || '-',
				i.tcp ? String(i.tcp.total) : '-', i.tcp ? String(i.tcp.stale) : '-',
				_('%ds ago').format(i.last_seen_age)
			].map(function(c) { return E('td', { 'class': 'td' }, c); }));
		});
		return E('div', { 'id': 'fl-diagnostics' }, [
			E('p', {}, [ _('Health: '), E('strong', { 'id': 'fl-diag-health', 'class': 'fl-health-' + d.health }, d.health),
				' — ', _('checked at %s').format(new Date(d.checked_at * 1000).toLocaleString()) ]),
			E('p', {}, _('Upstream %s is %s; relays alive %d, dead %d; connections %d, stale %d.').format(
				d.upstream_interface, d.upstream_status, d.redsocks_alive, d.redsocks_dead, d.tcp_total, d.tcp_stale)),
			(d.warnings || []).length ? E('ul', { 'class': 'alert-message warning' },
				d.warnings.map(function(w) { return E('li', {}, w); })) : '',
			E('table', { 'class': 'table' }, [ head ].concat(items))
		]);
	},

	handleRun: function() {
		return callDiagnostics().then(L.bind(function(res) { dom.content(this.box, this.renderReport(res)); }, this))
			.catch(function(e) { ui.addNotification(null, E('p', {}, e.message), 'error'); });
	},

	render: function(res) {
		this.box = E('div', {}, this.renderReport(res));
		// Every run checks each relay and counts connections on the router.
		poll.add(L.bind(this.handleRun, this), 15);
		return E('div', {}, [
			E('h2', {}, _('Diagnostics')),
			E('button', { 'class': 'btn cbi-button', 'id': 'fl-diag-run', 'click': ui.createHandlerFn(this, 'handleRun') }, _('Run now')),
			this.box
		]);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
