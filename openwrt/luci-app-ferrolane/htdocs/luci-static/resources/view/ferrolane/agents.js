'use strict';
'require view';
'require rpc';
'require ui';
'require dom';

var callAgents = rpc.declare({ object: 'luci.ferrolane', method: 'agents' });
var callAgentSet = rpc.declare({ object: 'luci.ferrolane', method: 'agent_set',
	params: [ 'agent_id', 'agent_name', 'api_key', 'api_secret' ] });
var callAgentDelete = rpc.declare({ object: 'luci.ferrolane', method: 'agent_delete', params: [ 'agent_id' ] });

function failed(res) {
	if (res && typeof res === 'object' && !res.error) return null;
	return (res && res.error) ? res.error : _('no answer from the gateway');
}

function field(name, label, value, type) {
	return E('div', { 'class': 'cbi-value' }, [
		E('label', { 'class': 'cbi-value-title' }, label),
		E('input', { 'class': 'cbi-input-text', 'name': name, 'type': type || 'text', 'value': value || '' })
	]);
}

function values(form) {
	var v = {};
	form.querySelectorAll('input').forEach(function(i) { v[i.name] = i.value; });
	return v;
}

return view.extend({
	load: function() {
		return callAgents();
	},

	// The API's own refusal is shown as it is.
	report: function(res, done) {
		var err = failed(res);
		ui.addNotification(null, E('p', { 'class': 'fl-answer' }, err ? err : done), err ? 'error' : 'info');
		return !err;
	},

	save: function(v) {
		return callAgentSet(v.agent_id, v.agent_name, v.api_key, v.api_secret).then(L.bind(function(res) {
			if (this.report(res, _('Agent %s saved.').format(v.agent_id))) ui.hideModal();
			return this.refresh();
		}, this)).catch(function(e) { ui.addNotification(null, E('p', {}, e.message), 'error'); });
	},

	handleAdd: function(form) {
		return this.save(values(form));
	},

	handleReplace: function(agent) {
		var form = E('div', { 'id': 'fl-replace' }, [
			E('p', {}, _('New key, secret and name for %s. The secret is shown masked in the list; enter it again.').format(agent.agent_id)),
			field('api_key', _('API key'), agent.api_key),
			field('api_secret', _('API secret'), '', 'password'),
			field('agent_name', _('Name'), agent.agent_name)
		]);
		ui.showModal(_('Replace agent %s').format(agent.agent_id), [
			form,
			E('div', { 'class': 'right' }, [
				E('button', { 'class': 'btn', 'click': ui.hideModal }, _('Cancel')), ' ',
				E('button', { 'class': 'btn cbi-button-positive', 'id': 'fl-replace-save', 'click': ui.createHandlerFn(this, function() {
					var v = values(form);
					v.agent_id = agent.agent_id;
					return this.save(v);
				}) }, _('Save'))
			])
		]);
	},

	handleDelete: function(id) {
		return callAgentDelete(id).then(L.bind(function(res) {
			this.report(res, _('Agent %s deleted.').format(id));
			return this.refresh();
		}, this)).catch(function(e) { ui.addNotification(null, E('p', {}, e.message), 'error'); });
	},

	renderList: function(res) {
		var err = failed(res);
		if (err) return E('div', { 'class': 'alert-message warning' }, _('The gateway is not answering: %s').format(err));
		if (!Array.isArray(res.result)) return E('p', {}, _('The configuration file is not loaded.'));
		var head = E('tr', { 'class': 'tr table-titles' }, [ _('Agent ID'), _('Name'), _('API key'), _('API secret'), '' ]
			.map(function(t) { return E('th', { 'class': 'th' }, t); }));
		return E('table', { 'class': 'table', 'id': 'fl-agents' }, [ head ].concat(res.result.map(L.bind(function(a) {
			return E('tr', { 'class': 'tr', 'data-agent': a.agent_id }, [
				a.agent_id, a.agent_name || '', a.api_key, a.api_secret,
				E('span', {}, [
					E('button', { 'class': 'btn cbi-button cbi-button-edit', 'data-action': 'replace',
						'click': ui.createHandlerFn(this, 'handleReplace', a) }, _('Replace')), ' ',
					E('button', { 'class': 'btn cbi-button cbi-button-remove', 'data-action': 'delete',
						'click': ui.createHandlerFn(this, 'handleDelete', a.agent_id) }, _('Delete'))
				])
			].map(function(c) { return E('td', { 'class': 'td' }, c); }));
		}, this))));
	},

	refresh: function() {
		return callAgents().then(L.bind(function(res) { dom.content(this.box, this.renderList(res)); }, this));
	},

	render: function(res) {
		this.box = E('div', {}, this.renderList(res));
		var form = E('div', { 'id': 'fl-add' }, [
			field('agent_id', _('Agent ID')),
			field('agent_name', _('Name')),
			field('api_key', _('API key')),
			field('api_secret', _('API secret'), '', 'password')
		]);
		return E('div', {}, [
			E('h2', {}, _('Allowed agents')),
			E('p', {}, _('Changes are written to /etc/ferrolane/config.yaml at once, keeping its comments, and take effect without a restart.')),
			this.box,
			E('h3', {}, _('Add or replace an agent')),
			form,
			E('button', { 'class': 'btn cbi-button-add', 'id': 'fl-add-save', 'click': ui.createHandlerFn(this, 'handleAdd', form) }, _('Add'))
		]);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
