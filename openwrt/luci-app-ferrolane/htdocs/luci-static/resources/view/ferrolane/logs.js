'use strict';
'require view';
'require rpc';
'require ui';
'require dom';

var callLogs = rpc.declare({ object: 'luci.ferrolane', method: 'logs', params: [ 'lines', 'level', 'search' ] });
var callSyslog = rpc.declare({ object: 'luci.ferrolane', method: 'syslog', params: [ 'lines' ] });

function failed(res) {
	if (res && typeof res === 'object' && !res.error) return null;
	return (res && res.error) ? res.error : _('no answer from the gateway');
}

return view.extend({
	load: function() {
		return Promise.all([ callLogs(200), callSyslog(200) ]);
	},

	renderRecords: function(res) {
		var err = failed(res);
		if (err) return E('div', { 'class': 'alert-message warning' }, _('The gateway is not answering: %s').format(err));
		var head = E('tr', { 'class': 'tr table-titles' }, [ _('Time'), _('Level'), _('Message'), _('Details') ]
			.map(function(t) { return E('th', { 'class': 'th' }, t); }));
		var rows = (res.entries || []).map(function(e) {
			var fields = Object.keys(e.fields || {}).map(function(k) { return '%s=%s'.format(k, e.fields[k]); }).join(' ');
			return E('tr', { 'class': 'tr fl-level-' + e.level }, [ e.timestamp, e.level, e.message, fields ]
				.map(function(c) { return E('td', { 'class': 'td' }, c); }));
		});
		return E('table', { 'class': 'table', 'id': 'fl-records' }, [ head ].concat(rows));
	},

	renderSyslog: function(res) {
		var err = failed(res);
		if (err) return E('div', { 'class': 'alert-message warning' }, _('System log unavailable: %s').format(err));
		return E('pre', { 'id': 'fl-syslog' }, (res.lines || []).join('\n'));
	},

	handleFilter: function() {
		var level = this.level.value || null, search = this.search.value || null;
		return Promise.all([ callLogs(200, level, search), callSyslog(200) ]).then(L.bind(function(data) {
			dom.content(this.records, this.renderRecords(data[0]));
			dom.content(this.syslog, this.renderSyslog(data[1]));
		}, this)).catch(function(e) { ui.addNotification(null, E('p', {}, e.message), 'error'); });
	},

	render: function(data) {
		this.records = E('div', {}, this.renderRecords(data[0]));
		this.syslog = E('div', {}, this.renderSyslog(data[1]));
		this.level = E('select', { 'id': 'fl-level' }, [
			E('option', { 'value': '' }, _('all levels')),
			E('option', { 'value': 'info' }, _('info')),
			E('option', { 'value': 'warn' }, _('warn')),
			E('option', { 'value': 'fatal' }, _('fatal'))
		]);
		this.search = E('input', { 'id': 'fl-search', 'type': 'text', 'placeholder': _('Search messages') });
		return E('div', {}, [
			E('h2', {}, _('Logs')),
			E('h3', {}, _('Daemon records')),
			E('div', {}, [ this.level, ' ', this.search, ' ',
				E('button', { 'class': 'btn cbi-button', 'id': 'fl-filter', 'click': ui.createHandlerFn(this, 'handleFilter') }, _('Show')) ]),
			this.records,
			E('h3', {}, _('System log of the service')),
			this.syslog
		]);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
