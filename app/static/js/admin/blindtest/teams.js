// Teams: approve or refuse the proposals, add, rename and delete teams.
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  const bt = O.admin.blindtest;
  let socket = null;
  let editing = null;  // id of the team being renamed

  function row(team) {
    const count = bt.scores.players.filter((p) => p.team_id === team.id).length;
    const actions = el('div', { class: 'bt-row-actions' });
    if (team.status === 'pending') {
      actions.append(
        el('button', { class: 'btn btn-small btn-primary', type: 'button', text: 'Valider',
          onclick: () => socket.emit('blindtest_team_action', { team_id: team.id, action: 'approve' }) }),
        el('button', { class: 'btn btn-small', type: 'button', text: 'Refuser',
          onclick: () => socket.emit('blindtest_team_action', { team_id: team.id, action: 'reject' }) }));
    }
    actions.append(el('button', { class: 'btn btn-small btn-ghost', type: 'button', text: 'Renommer',
      onclick: () => { editing = team.id; bt.render(); } }));
    const del = el('button', { class: 'btn btn-small btn-ghost', type: 'button', text: 'Supprimer' });
    bt.confirmClick(del, 'Supprimer ?', () => socket.emit('blindtest_delete_team', { team_id: team.id }));
    actions.append(del);

    let title;
    if (editing === team.id) {
      const input = el('input', { type: 'text', maxlength: 100, value: team.name, 'aria-label': 'Nouveau nom' });
      title = el('form', { class: 'bt-inline-form', onsubmit: (ev) => {
        ev.preventDefault();
        editing = null;
        socket.emit('blindtest_update_team', { team_id: team.id, name: input.value });
      } }, input, el('button', { class: 'btn btn-small btn-secondary', type: 'submit', text: 'Enregistrer' }));
      setTimeout(() => input.focus(), 0);
    } else {
      title = el('span', { class: 'bt-name', text: team.name });
    }
    return el('div', { class: 'bt-item' + (team.status === 'pending' ? ' pending' : ''), 'data-team-id': team.id },
      title,
      el('span', { class: 'bt-badge' + (team.status === 'approved' ? ' on' : ''),
        text: team.status === 'approved' ? count + ' joueur' + (count > 1 ? 's' : '') : 'En attente' }),
      actions);
  }

  bt.panel({
    start(s) {
      socket = s;
      const form = document.getElementById('bt-team-create');
      const input = document.getElementById('bt-team-create-name');
      form.addEventListener('submit', (ev) => {
        ev.preventDefault();
        if (!input.value.trim()) return;
        socket.emit('blindtest_create_team', { name: input.value });
        input.value = '';
      });
      socket.on('blindtest_update_team_success', () => bt.toast('Équipe renommée', 'ok'));
      socket.on('blindtest_delete_team_success', () => bt.toast('Équipe supprimée', 'ok'));
    },
    render() {
      const box = document.getElementById('bt-teams');
      if (box.contains(document.activeElement) && editing !== null) return;  // typing a new name
      box.replaceChildren(...bt.teams.map(row));
      if (!bt.teams.length) box.append(el('p', { class: 'muted', text: 'Aucune équipe.' }));
    },
  });
})(window.Ombrix);
